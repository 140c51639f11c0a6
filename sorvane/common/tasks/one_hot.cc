/*
 * Builds a GPU kernel that turns a tensor of indices into one-hot rows. CreateOneHot first checks
 * that the source holds one index per destination pixel in each batch. GetOneHotCode then
 * registers both tensors on the operation and emits the kernel text. CreateOneHot also binds
 * on_value and off_value as float arguments that the text reads by name. Each work item fills one
 * four-channel slice Z at pixel (X, Y) and sets the lane whose channel number equals the index.
 */
#include "sorvane/common/tasks/one_hot.h"

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/movement_util.h"

namespace sorvane {

std::string GetOneHotCode(const OperationDef& definition,
                          const OneHotAttributes& /*attr*/, GPUOperation* op) {
  // The tensors are registered on `op` while the text is built, because the text refers to them as
  // args.src_tensor and args.dst_tensor.
  op->AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op->AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  std::string c = "\n" + RuntimeBatchHeadCode("Z");
  // idx is the first channel of slice Z; for example, slice Z = 2 covers channels 8 to 11.
  c += "  int idx = Z * 4;\n";
  // One index per pixel, in the order of the pixels within the batch
  // whatever the indices' own layout (a rank-2 index tensor is imported as
  // one row of channels); read as a float and rounded toward zero.
  c += "  int index_id = Y * args.dst_tensor.Width() + X;\n";
  // Example: the destination is 2x3 and the source is h=1, w=3, c=2 (six indices for six pixels).
  // Pixel (X=1, Y=1) gives index_id 4, so index_c = 0, then index_id = 2, which is read at source
  // x = 2, y = 0.
  c += "  int index_c = index_id % args.src_tensor.Channels();\n";
  c += "  index_id = index_id / args.src_tensor.Channels();\n";
  c += "  float hot_value;\n";
  c += "  args.src_tensor.ReadPerChannel<float>(hot_value, index_id % "
       "args.src_tensor.Width(), index_id / args.src_tensor.Width(), "
       "index_c);\n";
  c += "  int hot_idx = ucl::Convert<int>(hot_value);\n";
  c += "  float4 res = ucl::Init<float4>(args.off_value);\n";
  // Only the slice that contains hot_idx changes any lane; for example, hot_idx 9 in slice 2 sets
  // lane y (9 - 8 = 1). A negative index matches no slice.
  c += "  if ((hot_idx >= idx) && (hot_idx < (idx + 4))) {\n";
  const char lanes[] = "xyzw";
  for (int i = 0; i < 4; ++i) {
    absl::StrAppend(&c, "    if (idx + ", i, " == hot_idx) { res.",
                    std::string(1, lanes[i]), " = args.on_value;}\n");
  }
  c += "  }\n";
  // This runs after the lanes are set, so an index that falls in the last slice but past the
  // destination's channels has its on value cleared again.
  c += ZeroPaddingLanesCode("dst_tensor", "res", "Z", "float");
  c += "  args.dst_tensor::type res_final = "
       "ucl::Convert<args.dst_tensor::type>(res);\n";
  c += "  args.dst_tensor.Write(res_final, X, Y, Z);\n";
  c += "}\n";
  return c;
}

absl::StatusOr<GPUOperation> CreateOneHot(const OperationDef& definition,
                                          const OneHotAttributes& attr) {
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "one_hot: a source and a destination are needed");
  }
  const BHWDC& src = definition.src_tensors[0].GetBHWDCShape();
  const BHWDC& dst = definition.dst_tensors[0].GetBHWDCShape();
  // Example: a 1x2x3x1 source feeds a 1x2x3xC destination because 2*3*1 == 2*3. The batch counts
  // must also match.
  if (src.b != dst.b || src.h * src.w * src.c != dst.h * dst.w) {
    return absl::InvalidArgumentError(absl::StrCat(
        "one_hot: indices of ", src.b, "x", src.h, "x", src.w, "x", src.c,
        " do not give one index per position of an output of ", dst.b, "x",
        dst.h, "x", dst.w, "x", dst.c));
  }
  GPUOperation op;
  op.code_ = GetOneHotCode(definition, attr, &op);
  // The grid runs width-with-batch on x, height-with-depth on y and slices on z, matching the X, Y
  // and Z the text uses.
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  // These names must match args.on_value and args.off_value in the generated text.
  op.args_.AddFloat("on_value", attr.on_value);
  op.args_.AddFloat("off_value", attr.off_value);
  return op;
}

}  // namespace sorvane
