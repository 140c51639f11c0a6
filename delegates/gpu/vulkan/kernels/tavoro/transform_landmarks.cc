/*
 * Generates a shader that applies the affine part of a 4x4 matrix to packed 2D or 3D landmark
 * coordinates, one vec4 slice per invocation. The matrix is the second input, and only its rows 0
 * and 1 are used; the landmarks are the first input. After the attributes are checked, the source
 * is built in pieces: the matrix rows, an optional scale folded into their translation terms, then
 * a body chosen by dimension. That body writes value_0, which the AUTO output stores at gid.
 */
#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "delegates/gpu/vulkan/kernels/tavoro/custom_ops.h"
#include "operations/gpu/transform_landmarks.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class TransformLandmarks : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr = std::any_cast<TransformLandmarksAttributes>(&ctx.op_attr);
    if (attr == nullptr) {
      return absl::InvalidArgumentError("Incorrect attributes' type.");
    }
    if ((attr->dimensions != 2 && attr->dimensions != 3) ||
        attr->version != 1 || ctx.input_shapes.size() != 2) {
      return absl::InvalidArgumentError(
          "This case is not supported by TransformLandmarks");
    }
    GeneratedCode code;
    std::string c =
        "\n"
        "          vec4 x_transform = $input_data_1[0, 0, 0]$;\n"
        "          vec4 y_transform = $input_data_1[1, 0, 0]$; ";
    // Exact: any other scale, NaN included, is applied.
    if (attr->scale != 1.0f) {
      // The scale multiplies only the translation column (w), so it scales the offset and leaves
      // the linear part untouched.
      code.parameters.push_back({"scale", attr->scale});
      c +=
          "\n"
          "          x_transform.w *= $scale$;\n"
          "          y_transform.w *= $scale$;\n"
          "          ";
    }
    c +=
        "\n"
        "          vec4 landmks = $input_data_0[gid.x, gid.y, gid.z]$;\n"
        "          vec4 transformed = vec4(0.0);\n"
        "    ";
    // In 2D each slice holds two (x, y) pairs. Each pair is extended to (x, y, 0, 1), so its dot
    // with a matrix row also adds that row's translation. Example: row (2, 0, 0, 5) maps x = 3 to
    // 11.
    if (attr->dimensions == 2) {
      c +=
          "\n"
          "          // x y x y\n"
          "          vec4 l_pair1_ = vec4(landmks.x, landmks.y, 0.0, 1.0);\n"
          "          vec4 l_pair2_ = vec4(landmks.z, landmks.w, 0.0, 1.0);\n"
          "          transformed = vec4(dot(x_transform, l_pair1_), "
          "dot(y_transform, l_pair1_),\n"
          "                             dot(x_transform, l_pair2_), "
          "dot(y_transform, l_pair2_));\n"
          "\n"
          "          value_0 = transformed;\n"
          "        ";
    } else {
      // The next slice is read only when there is one: slice 3k of a
      // tensor of 3k + 1 slices ends in padding.
      const std::array<int64_t, 4>& in = ctx.input_shapes[0];
      code.parameters.push_back(
          {"input_data_0_s", static_cast<int32_t>((in[3] + 3) / 4)});
      // In 3D the triples run across slice borders, so the layout repeats every 3 slices. (gid.z *
      // 4) % 3 is the component a slice starts with: slice 0 starts with x, slice 1 (float 4) with
      // y, slice 2 (float 8) with z. For a landmark split across two slices, the earlier slice
      // writes its x using the next slice's value, and the later slice writes its y using the
      // previous slice's value. z lanes pass through unchanged. The y branch reads gid.z - 1 only
      // when gid.z is 1 mod 3, so that index is at least 0.
      c +=
          "\n"
          "          if ((gid.z * 4) % 3 == 0) { // 0, 3, 6\n"
          "            // x y z x\n"
          "            vec4 landmks_next = vec4(0.0);\n"
          "            if (int(gid.z) + 1 < $input_data_0_s$) {\n"
          "              landmks_next = $input_data_0[gid.x, gid.y, gid.z + "
          "1]$;\n"
          "            }\n"
          "            vec4 l_= landmks;\n"
          "            l_.z = 0.0;\n"
          "            l_.w = 1.0;\n"
          "            transformed = vec4(dot(x_transform, l_),\n"
          "                                  dot(y_transform, l_),\n"
          "                                  landmks.z, dot(x_transform, "
          "vec4(landmks.w, landmks_next.x, 0.0, 1.0)));\n"
          "          } else if ((gid.z * 4) % 3 == 1) { // 1, 4, 7\n"
          "            // y z x y\n"
          "            vec4 landmks_prev = $input_data_0[gid.x, gid.y, gid.z - "
          "1]$;\n"
          "            vec4 l_ = vec4(landmks.z, landmks.w, 0.0, 1.0);\n"
          "            transformed = vec4(dot(y_transform, "
          "vec4(landmks_prev.w, landmks.x, 0.0, 1.0)), landmks.y,\n"
          "                               dot(x_transform, l_), "
          "dot(y_transform, l_));\n"
          "          } else if ((gid.z * 4) % 3 == 2) { // 2, 5, 8\n"
          "            // z, x, y, z\n"
          "            vec4 l_ = vec4(landmks.y, landmks.z, 0.0, 1.0);\n"
          "            transformed = vec4(landmks.x, dot(x_transform, l_),\n"
          "                               dot(y_transform, l_), landmks.w);\n"
          "          }\n"
          "          value_0 = transformed;\n"
          "        ";
    }
    code.source_code = std::move(c);
    code.input = IoMode::DECLARE_ONLY;
    // AUTO output stores value_0 at gid for every slice, so each branch must leave its result in
    // transformed.
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewTransformLandmarksNodeShader() {
  return std::make_unique<TransformLandmarks>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
