/*
 * Generates a shader that resamples the first input through a 2D affine transform with bilinear
 * interpolation; the transform is a 4x4 matrix given as the second input. Each invocation maps its
 * output pixel gid.xy through matrix rows 0 and 1 to a source position. It then reads the four
 * surrounding source pixels of slice gid.z and blends them into value_0. Positions outside the
 * source give zero. SampleFromInput0 emits the guarded corner reads that GenerateCode splices into
 * the source.
 */
#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/substitute.h"
#include "delegates/gpu/vulkan/kernels/tavoro/custom_ops.h"
#include "operations/gpu/transform_tensor_bilinear.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class TransformTensorBilinear : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr =
        std::any_cast<TransformTensorBilinearAttributes>(&ctx.op_attr);
    if (attr == nullptr) {
      return absl::InvalidArgumentError("Incorrect attributes' type.");
    }
    // The matrix input must have exactly shape 1x1x4x4; the whole shape is compared against this
    // array.
    const std::array<int64_t, 4> matrix = {1, 1, 4, 4};
    if (ctx.input_shapes.size() != 2 || ctx.input_shapes[1] != matrix ||
        attr->output_size.h < 1 || attr->output_size.w < 1 ||
        attr->version != 1) {
      return absl::InvalidArgumentError(
          "This case is not supported by TransformTensorBilinear.");
    }
    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    GeneratedCode code;
    // Indices 1 and 2 of the first input's shape become the source height and width used in the
    // bounds tests and corner guards.
    code.parameters = {{"input_data_0_h", static_cast<int32_t>(in[1])},
                       {"input_data_0_w", static_cast<int32_t>(in[2])}};
    std::string c =
        "\n"
        "      vec4 first_line = $input_data_1[0, 0, 0]$;\n"
        "      vec4 second_line = $input_data_1[1, 0, 0]$;\n"
        "      ";
    // With align_corners the translation is shifted so that the result equals M * (gid + 0.5) -
    // 0.5, mapping pixel centres rather than corners. Expanding a*(x+0.5) + b*(y+0.5) + w - 0.5
    // gives exactly the added term.
    if (attr->align_corners) {
      c +=
          "\n"
          "      first_line.w += first_line.x * 0.5 + first_line.y * 0.5 - "
          "0.5;\n"
          "      second_line.w += second_line.x * 0.5 + second_line.y * 0.5 - "
          "0.5;\n"
          "      ";
    }
    // A NaN position passes the bounds test and gives NaN, as on the CPU;
    // corners are clamped to [-1, size] before the integer conversion, which
    // a NaN or huge float would overflow.
    c +=
        "\n"
        "      vec4 before_transform_coord_2d = vec4(gid.x, gid.y, 0.0, 1.0);\n"
        "\n"
        "      // Get transformed coordinates\n"
        "      vec2 xy = vec2(dot(first_line, before_transform_coord_2d),\n"
        "                     dot(second_line, before_transform_coord_2d));\n"
        "\n"
        "      // Get coordinates of corners to interpolate from.\n"
        "      int x1 = int(clamp(floor(xy.x), -1.0, "
        "float($input_data_0_w$))); // x2 is x1 + 1\n"
        "      int y1 = int(clamp(floor(xy.y), -1.0, "
        "float($input_data_0_h$))); // y2 is y1 + 1\n"
        "\n"
        "      // Apply interpolation if coordinate is in bounds.\n"
        "      vec4 result = vec4(0.0);\n"
        "\n"
        "      if(!(xy.x < 0.0 || xy.x > float($input_data_0_w$ -1) ||\n"
        "           xy.y < 0.0 || xy.y > float($input_data_0_h$ -1))) {\n"
        "\n"
        "        // Corners position:\n"
        "        // q_11 --- q_21\n"
        "        // ----     ----\n"
        "        // q_12 --- q_22\n"
        "\n";
    // x1 + 1 or y1 + 1 can equal the size when the position lies exactly on the last column or
    // row; that corner then reads zero but has weight 0. Example: xy = (2.25, 3.5) gives x1 = 2,
    // y1 = 3, right_contrib 0.25 and lower_contrib 0.5, so upper = 0.75 q_11 + 0.25 q_21.
    c += SampleFromInput0("q_11", "x1", "y1");
    c += SampleFromInput0("q_12", "x1", "y1 + 1");
    c += SampleFromInput0("q_21", "x1 + 1", "y1");
    c += SampleFromInput0("q_22", "x1 + 1", "y1 + 1");
    c +=
        "\n"
        "\n"
        "        float right_contrib = xy.x - float(x1);\n"
        "        float lower_contrib = xy.y - float(y1);\n"
        "\n"
        "        vec4 upper = (1.0 - right_contrib) * q_11 + right_contrib * "
        "q_21;\n"
        "        vec4 lower = (1.0 - right_contrib) * q_12 + right_contrib * "
        "q_22;\n"
        "\n"
        "        result = lower_contrib * lower + (1.0 - lower_contrib) * "
        "upper;\n"
        "\n"
        "      }\n"
        "      value_0 = result;\n"
        "    ";
    code.source_code = std::move(c);
    code.input = IoMode::DECLARE_ONLY;
    // Each channel slice is interpolated on its own, one invocation per output element, and stored
    // through value_0.
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }

 private:
  // One corner: zero outside the source.
  static std::string SampleFromInput0(const std::string& name,
                                      const std::string& x,
                                      const std::string& y) {
    // $$ is absl::Substitute's escape for a literal $. The emitted text therefore keeps
    // $input_data_0_w$ and the other names as placeholders for the later shader substitution,
    // while $0 to $3 take the corner's name and coordinates.
    return absl::Substitute("        vec4 $0 = vec4(0.0);\n", name) +
           absl::Substitute(
               "        if ($0 >= 0 && $1 < $$input_data_0_w$$ && $2 >= 0 && "
               "$3 < $$input_data_0_h$$) {\n",
               x, x, y, y) +
           absl::Substitute(
               "          $0 = $$input_data_0[$1, $2, gid.z]$$;\n        }\n\n",
               name, x, y);
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewTransformTensorBilinearNodeShader() {
  return std::make_unique<TransformTensorBilinear>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
