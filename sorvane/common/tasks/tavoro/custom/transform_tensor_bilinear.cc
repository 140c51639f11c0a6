/*
 * Generates a kernel that computes, for each destination pixel, a source position from the first
 * two matrix rows and samples the source bilinearly there. Positions outside the source give zero,
 * and a NaN position gives NaN. align_corners only adjusts the rows' translation before the
 * mapping. CreateTransformTensorBilinear binds the image, the matrix and the output to the
 * generated code. The node entry point checks the record and version first.
 */
#include "sorvane/common/tasks/tavoro/custom/transform_tensor_bilinear.h"

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/tavoro/custom/custom_kernel_util.h"
#include "util/task/status_macros.h"

namespace sorvane {

std::string GetTransformTensorBilinearKernelCode(const OperationDef& definition,
                                                 bool align_corners) {
  std::string c = MatrixReaderHead(definition);
  if (align_corners) {
    // This equals the mapping taken at the pixel centre (X + 0.5, Y + 0.5) minus 0.5. An identity
    // row (1, 0, 0, 0) keeps w = 0, while a row scaling by 2 gets w = 0.5, so destination 0
    // samples source 0.5.
    c += "  first_line.w += first_line.x * 0.5f + first_line.y * 0.5f - "
         "0.5f;\n";
    c += "  second_line.w += second_line.x * 0.5f + second_line.y * 0.5f - "
         "0.5f;\n";
  }
  // Lane w is 1, so each row's lane w acts as its translation.
  c += "  float4 before_transform_coord_2d = ucl::Init<float4>("
       "ucl::Convert<float>(X), ucl::Convert<float>(Y), 0.0f, 1.0f);\n";
  c += "  float2 xy = ucl::Init<float2>(dot(first_line, "
       "before_transform_coord_2d), dot(second_line, "
       "before_transform_coord_2d));\n";
  c += "  float4 result = ucl::Init<float4>(0.0f);\n";
  c += "  float max_x = ucl::Convert<float>(args.src_tensor.Width() - 1);\n";
  c += "  float max_y = ucl::Convert<float>(args.src_tensor.Height() - 1);\n";
  // A NaN position is written as NaN: the matrix is broken, and zero would
  // pass for an empty crop.
  c += "  if (isnan(xy.x) || isnan(xy.y)) {\n";
  // The sum is NaN when either coordinate is NaN, and it fills all four lanes.
  c += "    result = ucl::Init<float4>(xy.x + xy.y);\n";
  // The bounds are inclusive. At xy.x == max_x the right neighbour is out of range and reads zero,
  // but t.x is 0 there, so the edge value comes through unchanged.
  c += "  } else if (xy.x >= 0.0f && xy.x <= max_x && xy.y >= 0.0f && "
       "xy.y <= max_y) {\n";
  c += "    float2 xy_floor = floor(xy);\n";
  // Inside the source already; the clamp keeps the int conversion defined
  // whatever the compiler makes of the comparisons.
  c += "    int4 st;\n";
  // The clamp keeps both values between -1 and one past the last index before the int conversion.
  c += "    st.xy = ucl::Convert<int2>(clamp(xy_floor, "
       "ucl::Init<float2>(-1.0f), "
       "ucl::Init<float2>(max_x + 1.0f, max_y + 1.0f)));\n";
  c += "    st.zw = st.xy + ucl::Init<int2>(1, 1);\n";
  c += "    float2 t = xy - xy_floor;\n";
  // Each corner is read only when both of its indices are in range; otherwise it stays zero.
  c += "    bool stx_in = st.x >= 0 && st.x < args.src_tensor.Width();\n";
  c += "    bool stz_in = st.z >= 0 && st.z < args.src_tensor.Width();\n";
  c += "    bool sty_in = st.y >= 0 && st.y < args.src_tensor.Height();\n";
  c += "    bool stw_in = st.w >= 0 && st.w < args.src_tensor.Height();\n";
  // The loop emits the four corners: p0 at (x, y), p1 at (x + 1, y), p2 at (x, y + 1) and p3 at (x
  // + 1, y + 1).
  for (const auto& [name, x, y] :
       {std::tuple{"p0", "x", "y"}, std::tuple{"p1", "z", "y"},
        std::tuple{"p2", "x", "w"}, std::tuple{"p3", "z", "w"}}) {
    absl::StrAppend(&c, "    float4 ", name, " = ucl::Init<float4>(0.0f);\n");
    absl::StrAppend(&c, "    if (st", x, "_in && st", y, "_in) ", name,
                    " = args.src_tensor.Read<float>(st.", x, ", st.", y,
                    ", Z);\n");
  }
  // For example, at xy = (1.25, 2.5), t = (0.25, 0.5): rows 2 and 3 are each blended a quarter of
  // the way across, then the two results are averaged.
  c += "    result = mix(mix(p0, p1, t.x), mix(p2, p3, t.x), t.y);\n";
  c += "  }\n";
  c += "  args.dst_tensor::type res = "
       "ucl::Convert<args.dst_tensor::type>(result);\n";
  c += ZeroPaddingLanesCode("dst_tensor", "res", "Z",
                            "args.dst_tensor::scalar_type");
  c += "  args.dst_tensor.Write(res, X, Y, Z);\n";
  c += "}\n";
  return c;
}

absl::StatusOr<GPUOperation> CreateTransformTensorBilinear(
    const OperationDef& definition,
    const TransformTensorBilinearAttributes& attr) {
  RETURN_IF_ERROR(
      CheckCustomDefinition(definition, 2, "TransformTensorBilinear"));
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddSrcTensor("matrix_transform", definition.src_tensors[1]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  op.code_ =
      GetTransformTensorBilinearKernelCode(definition, attr.align_corners);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

absl::Status CreateTransformTensorBilinearFromNode(
    const OperationDef& definition, const Node& node,
    std::unique_ptr<GPUOperation>* gpu_op) {
  return StoreTaskOfNode<TransformTensorBilinearAttributes>(
      node,
      "Transform Tensor Bilinear operation node has no "
      "TransformTensorBilinear attributes.",
      "Transform Tensor Bilinear operation supports only version 1.",
      [&](const TransformTensorBilinearAttributes& attr) {
        return CreateTransformTensorBilinear(definition, attr);
      },
      gpu_op);
}

}  // namespace sorvane
