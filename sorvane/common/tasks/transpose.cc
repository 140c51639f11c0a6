/*
 * Builds a GPU operation that permutes the batch, height, width and channel axes of one tensor
 * into another. Each perm entry names the source axis that a destination axis reads. inv inverts
 * that, so each source coordinate can be written in destination terms. When channels stay last, a
 * reorder moves whole 4-channel slices. Otherwise the generated kernel reads each destination
 * channel on its own.
 */
#include "sorvane/common/tasks/transpose.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/movement_util.h"

namespace sorvane {

GPUOperation CreateTranspose(const OperationDef& definition,
                             const TransposeAttributes& attr) {
  const TensorDescriptor& src = definition.src_tensors[0];
  const TensorDescriptor& dst = definition.dst_tensors[0];
  const int perm[4] = {attr.perm.b, attr.perm.h, attr.perm.w, attr.perm.c};
  // Entries outside 0..3 are skipped and keep their identity value. Example: perm {0, 2, 1, 3}
  // gives inv {0, 2, 1, 3}, so SRC_X takes DST_Y and SRC_Y takes DST_X.
  int inv[4] = {0, 1, 2, 3};
  for (int j = 0; j < 4; ++j) {
    if (perm[j] >= 0 && perm[j] < 4) inv[perm[j]] = j;
  }
  const bool batch = dst.HasAxis(Axis::BATCH);
  if (perm[3] == 3) {
    // A destination without a batch axis supplies batch 0 to the source.
    const std::string n[3] = {batch ? "DST_B" : "0", "DST_Y", "DST_X"};
    std::string c = "SRC_S = DST_S;\n";
    absl::StrAppend(&c, "SRC_X = ", n[inv[2]], ";\n");
    absl::StrAppend(&c, "SRC_Y = ", n[inv[1]], ";\n");
    if (src.HasAxis(Axis::BATCH))
      absl::StrAppend(&c, "SRC_B = ", n[inv[0]], ";\n");
    return CreateReorderGpuOperation(definition, std::move(c));
  }
  const std::string n[4] = {batch ? "B" : "0", "Y", "X", "dst_channel"};
  GPUOperation op;
  op.AddSrcTensor("src_tensor", src);
  op.AddDstTensor("dst_tensor", dst);
  std::string c = KernelHead(dst, "S", {});
  c += ZeroLanesCode("src_tensor", "temps");
  c += "  for (int i = 0; i < 4; ++i) {\n";
  // Example: with 6 destination channels, slice 1 reads channels 4 and 5 into lanes 0 and 1 and
  // leaves lanes 2 and 3 as ZeroLanesCode set them.
  c += "    int dst_channel = S * 4 + i;\n";
  c += "    if (dst_channel < args.dst_tensor.Channels()) {\n";
  if (src.HasAxis(Axis::BATCH)) {
    absl::StrAppend(&c, "      args.src_tensor.SetBatchRef(", n[inv[0]],
                    ");\n");
  }
  absl::StrAppend(&c, "      int s_y = ", n[inv[1]], ";\n");
  absl::StrAppend(&c, "      int s_x = ", n[inv[2]], ";\n");
  absl::StrAppend(&c, "      int s_c = ", n[inv[3]], ";\n");
  c += "      args.src_tensor.ReadPerChannel(temps[i], s_x, s_y, s_c);\n";
  c += "    }\n  }\n";
  c += ResultFromLanesCode("src_tensor", "temps");
  c += "  args.dst_tensor.Write(result, X, Y, S);\n";
  c += "}\n";
  op.code_ = c;
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

}  // namespace sorvane
