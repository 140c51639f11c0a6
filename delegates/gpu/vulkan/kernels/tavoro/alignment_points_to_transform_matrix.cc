/*
 * Builds, in one GPU invocation, a 4x4 matrix from two points: a centre and a scale point, both
 * read from the first texel of input 0. The generated GLSL composes a shift, a rotation, a scale
 * and a second shift into a 3x3 matrix. It writes that matrix as four rows of output 0, with the
 * translation moved into the w lane. The attributes reach the text only as named parameters, which
 * are substituted at the $name$ marks.
 */
#include <any>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "delegates/gpu/vulkan/kernels/tavoro/custom_ops.h"
#include "operations/gpu/alignment_points_to_transform_matrix.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Node shader for the alignment operation. It has no fields, so one instance can serve any number
// of nodes.
class AlignmentPointsToTransformMatrix : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    // The pointer form of any_cast yields null when the payload is empty or holds another type.
    // That case is refused here, before anything is written to *generated_code.
    const auto* attr =
        std::any_cast<AlignmentPointsToTransformMatrixAttributes>(&ctx.op_attr);
    if (attr == nullptr) {
      return absl::InvalidArgumentError("Incorrect attributes' type.");
    }
    // A zero height or width would make the shader divide the scale by zero, so both must be at
    // least 1.
    if (attr->output_size.h < 1 || attr->output_size.w < 1) {
      return absl::InvalidArgumentError(
          "This case is not supported by AlignmentPointsToTransformMatrix");
    }
    GeneratedCode code;
    // The sizes are passed as floats because the text divides and halves them with float
    // arithmetic. Each name here must match a $..$ mark in the source below.
    code.parameters = {
        {"_output_size_h", static_cast<float>(attr->output_size.h)},
        {"_output_size_w", static_cast<float>(attr->output_size.w)},
        {"_target_rotation", attr->target_rotation},
        {"_scale_x", attr->scale_x},
        {"_scale_y", attr->scale_y},
        {"_shift_x", attr->shift_x},
        {"_shift_y", attr->shift_y}};
    // One invocation in a group of one computes the whole matrix. Example with target rotation 0,
    // unit scales, no shifts and a 256x256 output: centre (128, 128) and scale point (192, 128)
    // give r = 0 and scale 128, so scale_x is 0.5. Output x 256 then maps to (256 - 128) * 0.5 +
    // 128 = 192.
    code.workload = Vec3<uint32_t>(1, 1, 1);
    code.workgroup = Vec3<uint32_t>(1, 1, 1);
    code.source_code =
        "\n"
        "      vec4 points = $input_data_0[0, 0, 0]$;\n"
        "\n"
        "      // Get center and scale coordinates.\n"
        "      float p_center_x = points.x;\n"
        "      float p_center_y = points.y;\n"
        "      float p_scale_x = points.z;\n"
        "      float p_scale_y = points.w;\n"
        "\n"
        "      // Shift to the center to perform rotation around it.\n"
        "      mat3 t_shift = mat3(\n"
        "         1.0,               0.0,      0.0,   // first column\n"
        "         0.0,               1.0,      0.0,   // second column\n"
        "         p_center_x, p_center_y,      1.0);  // third column\n"
        "\n"
        "      // Rotate around center.\n"
        "      float r = atan(p_scale_y - p_center_y, p_scale_x - p_center_x) "
        "- $_target_rotation$;\n"
        "      mat3 t_rotation = mat3(\n"
        "          cos(r), sin(r), 0.0,   // first column\n"
        "         -sin(r), cos(r), 0.0,   // second column\n"
        "             0.0,    0.0, 1.0);  // third column\n"
        "\n"
        "      // Scale to the size of output tensor.\n"
        "      float scale = 2.0 * sqrt(pow(p_scale_x - p_center_x, 2.0) +\n"
        "                              pow(p_scale_y - p_center_y, 2.0));\n"
        "      float scale_x = scale / $_output_size_w$;\n"
        "      float scale_y = scale / $_output_size_h$;\n"
        "      scale_x *= $_scale_x$;\n"
        "      scale_y *= $_scale_y$;\n"
        "      mat3 t_scale = mat3(\n"
        "         scale_x,     0.0, 0.0,   // first column\n"
        "             0.0, scale_y, 0.0,   // second column\n"
        "             0.0,     0.0, 1.0);  // third column\n"
        "\n"
        "      // Shift to the center of output image.\n"
        "      float shift_x = -$_output_size_w$ / 2.0;\n"
        "      float shift_y = -$_output_size_h$ / 2.0;\n"
        "      shift_x += $_shift_x$;\n"
        "      shift_y += $_shift_y$;\n"
        "      mat3 t_shift_2 = mat3(\n"
        "         1.0,         0.0,      0.0,   // first column\n"
        "         0.0,         1.0,      0.0,   // second column\n"
        "         shift_x, shift_y, 1.0);  // third column\n"
        "\n"
        "      // Multiply all matrices in reverse order.\n"
        "      mat3 t = t_shift * t_rotation * t_scale * t_shift_2;\n"
        "\n"
        "      // Inverse Transformation Matrix.\n"
        "      $output_data_0[0, 0, 0] = vec4(t[0][0], t[1][0],      0.0, "
        "t[2][0])$;\n"
        "      $output_data_0[1, 0, 0] = vec4(t[0][1], t[1][1],      0.0, "
        "t[2][1])$;\n"
        "      $output_data_0[2, 0, 0] = vec4(t[0][2], t[1][2],  t[2][2],     "
        "0.0)$;\n"
        "      $output_data_0[3, 0, 0] = vec4(    0.0,     0.0,      0.0,     "
        "1.0)$;\n"
        "    ";
    // With DECLARE_ONLY the text reads and writes the tensors itself, at the fixed indices above,
    // instead of working on per-element values.
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::DECLARE_ONLY;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewAlignmentPointsToTransformMatrixNodeShader() {
  return std::make_unique<AlignmentPointsToTransformMatrix>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
