/*
 * Implements reshape as a GPU kernel that maps each output element to its linear BHWC index and
 * decodes that index against the source's dimensions. CreateReshape does this per channel in
 * generated kernel code. CreateReshapex4 does it per 4-channel slice through a reorder operation.
 * Reshapex4 only changes the work-group choice for one batch-to-rows case.
 */
#include "sorvane/common/tasks/reshape.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/movement_util.h"

namespace sorvane {

GPUOperation CreateReshape(const OperationDef& definition) {
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  const TensorDescriptor& dst = definition.dst_tensors[0];
  std::string c = KernelHead(dst, "Z", {});
  // Without a batch axis, the linear index starts at zero.
  absl::StrAppend(&c, "  int base = ", dst.HasAxis(Axis::BATCH) ? "B" : "0",
                  ";\n");
  c += "  base = ((base * args.dst_tensor.Height() + Y) * "
       "args.dst_tensor.Width() + X) * args.dst_tensor.Channels() + Z * 4;\n";
  c += ZeroLanesCode("src_tensor", "temps");
  c += "  for (int i = 0; i < 4; ++i) {\n";
  c += "    int dst_channel = Z * 4 + i;\n";
  c += "    if (dst_channel < args.dst_tensor.Channels()) {\n";
  c += "      int p = base + i;\n";
  // The destination's linear index is decoded with the source's sizes. For dst 1x2x3x8 and src
  // 1x4x2x6 at Y=1, X=2, Z=1, i=0: base is 44, giving src_c 2, src_x 1, src_y 3.
  c += "      int src_c = p % args.src_tensor.Channels();\n";
  c += "      p = p / args.src_tensor.Channels();\n";
  c += "      int src_x = p % args.src_tensor.Width();\n";
  c += "      p = p / args.src_tensor.Width();\n";
  c += "      int src_y = p % args.src_tensor.Height();\n";
  if (definition.src_tensors[0].HasAxis(Axis::BATCH)) {
    // Whatever remains after dividing by height is the batch index.
    c += "      int src_b = p / args.src_tensor.Height();\n";
    c += "      args.src_tensor.SetBatchRef(src_b);\n";
  }
  c += "      args.src_tensor.ReadPerChannel(temps[i], src_x, src_y, src_c);\n";
  c += "    }\n  }\n";
  c += ResultFromLanesCode("src_tensor", "temps");
  c += "  args.dst_tensor.Write(result, X, Y, Z);\n";
  c += "}\n";
  op.code_ = c;
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

Reshapex4 CreateReshapex4(const OperationDef& definition) {
  std::string c = absl::StrCat(
      "int out_linear = ",
      definition.dst_tensors[0].HasAxis(Axis::BATCH) ? "DST_B" : "0", ";\n");
  // The same decoding works per slice, since a slice is 4 channels in both tensors.
  c += "out_linear = ((out_linear * DST_HEIGHT + DST_Y) * DST_WIDTH + DST_X) * "
       "DST_SLICES + DST_S;\n";
  c += "SRC_S = out_linear % SRC_SLICES;\n";
  c += "out_linear = out_linear / SRC_SLICES;\n";
  c += "SRC_X = out_linear % SRC_WIDTH;\n";
  c += "out_linear = out_linear / SRC_WIDTH;\n";
  c += "SRC_Y = out_linear % SRC_HEIGHT;\n";
  if (definition.src_tensors[0].HasAxis(Axis::BATCH)) {
    c += "SRC_B = out_linear / SRC_HEIGHT;\n";
  }
  return Reshapex4(CreateReorderGpuOperation(definition, std::move(c)));
}

void Reshapex4::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // Either tensor may be unbound, and then the default choice is used.
  const GpuSpatialTensor* s = src_tensors_.empty() ? nullptr : src_tensors_[0];
  const GpuSpatialTensor* d = dst_tensors_.empty() ? nullptr : dst_tensors_[0];
  if (tuning_type == TuningType::kFast && s != nullptr && d != nullptr &&
      s->Batch() != 1 && s->Height() == 1 && d->Batch() == 1 &&
      d->Height() == s->Batch() && d->Width() >= 1024) {
    // A batch turned into rows.
    const int b = s->Batch();
    // The group always holds 128 threads, with y tracking the batch. A batch of 24 gives y 8, a
    // group of (16, 8, 1). A batch of 20 also gives 8 because it exceeds 15. A batch of 6 gives 2.
    int y = 2;
    if (b % 16 == 0 || b > 31) {
      y = 16;
    } else if (b % 8 == 0 || b > 15) {
      y = 8;
    } else if (b % 4 == 0 || b >= 8) {
      y = 4;
    }
    work_groups->push_back(Vec3<int>(128 / y, y, 1));
    return;
  }
  GPUOperation::GetPossibleKernelWorkGroups(tuning_type, gpu_info, kernel_info,
                                            work_groups);
}

}  // namespace sorvane
