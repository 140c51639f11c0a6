/*
 * Builds a GPU kernel that copies source columns into the destination. For each destination column
 * X it reads an int from channel X of the indices tensor and copies that source column at the same
 * row and slice, or zeros when the index is outside the source width.
 */
#include "sorvane/common/tasks/gather.h"

#include <string>

#include "absl/strings/str_cat.h"

namespace sorvane {

absl::StatusOr<GPUOperation> CreateGather(const OperationDef& definition,
                                          const GatherAttributes& /*attr*/) {
  if (definition.src_tensors.size() != 2 || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "gather: a source, the indices and a destination are needed");
  }
  const int indices = definition.src_tensors[1].GetBHWDCShape().c;
  const int width = definition.dst_tensors[0].GetBHWDCShape().w;
  // Output column X reads index channel X, so there must be at least one index per output column.
  // For example, 3 indices for an output 4 wide would leave column 3 without an index.
  if (indices < width) {
    return absl::InvalidArgumentError(absl::StrCat(
        "gather: ", indices, " indices for an output ", width, " wide"));
  }
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddSrcTensor("indices", definition.src_tensors[1]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  std::string c = KernelHead(definition.dst_tensors[0], "S", {"src_tensor"});
  // The indices are one row of channels, whatever the batch.
  c += "  args.indices.SetBatchRef(0);\n";
  c += "  int src_x;\n";
  c += "  args.indices.ReadPerChannel<int>(src_x, 0, 0, X);\n";
  c += "  args.src_tensor::type result = args.src_tensor::zero_value;\n";
  // One test covers both negative and too-large indices, so either kind yields zero_value and the
  // source is never read at that index.
  c += "  if (src_x >= 0 && src_x < args.src_tensor.Width()) {\n";
  c += "    result = args.src_tensor.Read(src_x, Y, S);\n";
  c += "  }\n";
  c += "  args.dst_tensor.Write(result, X, Y, S);\n";
  c += "}\n";
  op.code_ = c;
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

}  // namespace sorvane
