/*
 * Generates a compute shader that turns one bounding box into a 4x4 matrix mapping output pixel
 * coordinates back into that box. The host checks the attribute type and the output size first.
 * The size becomes two float parameters, and a single invocation reads the box and writes all four
 * matrix rows itself.
 */
#include <any>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "delegates/gpu/vulkan/kernels/tavoro/custom_ops.h"
#include "operations/gpu/roi_to_transform_matrix.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class RoIToTransformMatrix : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr =
        std::any_cast<RoIToTransformMatrixAttributes>(&ctx.op_attr);
    if (attr == nullptr) {
      return absl::InvalidArgumentError("Incorrect attributes' type.");
    }
    if (attr->output_size.h < 1 || attr->output_size.w < 1 ||
        attr->version != 1) {
      return absl::InvalidArgumentError(
          "This case is not supported by ROI_TO_TRANSFORM_MATRIX");
    }
    GeneratedCode code;
    // Example: box (0, 0, 200, 100) with output width 100 and height 50 gives x_ratio 2 and
    // y_ratio 2, so output pixel (10, 5) maps to (20, 10) in the source.
    code.parameters = {{"os_h", static_cast<float>(attr->output_size.h)},
                       {"os_w", static_cast<float>(attr->output_size.w)}};
    // One invocation is enough because the shader writes the fixed indices [0..3, 0, 0] and never
    // uses gid.
    code.workload = Vec3<uint32_t>(1, 1, 1);
    code.workgroup = Vec3<uint32_t>(1, 1, 1);
    code.source_code =
        "\n"
        "     vec4 bbox = $input_data_0[0, 0, 0]$;\n"
        "     // (bbox.x, bbox.y) is (x0, y0) of the left upper corner\n"
        "     // (bbox.z, bbox.w) is (x1, y1) of the right lower corner\n"
        "\n"
        "     if ($os_w$ == 0.0 || $os_h$ == 0.0) return;\n"
        "\n"
        "     float x_ratio = (bbox.z - bbox.x) / $os_w$;\n"
        "     float y_ratio = (bbox.w - bbox.y) / $os_h$;\n"
        "\n"
        "     // Inverse Transformation Matrix\n"
        "     $output_data_0[0,0,0] = vec4(x_ratio, 0, 0, bbox.x)$;\n"
        "     $output_data_0[1,0,0] = vec4(0, y_ratio, 0, bbox.y)$;\n"
        "     $output_data_0[2,0,0] = vec4(0, 0, 1, 0)$;\n"
        "     $output_data_0[3,0,0] = vec4(0, 0, 0, 1)$;\n"
        "    ";
    // With DECLARE_ONLY on both sides nothing is loaded or stored for the shader; the source does
    // every read and write itself.
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::DECLARE_ONLY;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewRoIToTransformMatrixNodeShader() {
  return std::make_unique<RoIToTransformMatrix>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
