/*
 * Generates a shader that tiles the input across height, width and channels. Each output element
 * takes its value from the input position found by reducing each coordinate modulo the input's
 * size on that axis. Tiling the batch is refused.
 */
#include "delegates/gpu/vulkan/kernels/tile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class Tile : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    if (ctx.output_shapes[0][0] != in[0]) {
      return absl::UnimplementedError("Tiling the batch is not supported.");
    }
    GeneratedCode code;
    code.parameters = {{"input_data_h", static_cast<int32_t>(in[1])},
                       {"input_data_w", static_cast<int32_t>(in[2])},
                       {"input_data_c", static_cast<int32_t>(in[3])}};
    // Channels are gathered one lane at a time because a repeated channel run need not line up
    // with vec4 slices. Example: with 3 input channels, output slice 1 holds lanes 4 to 7, read
    // from channels 1, 2, 0 and 1.
    code.source_code =
        "\n      for (int i = 0; i < 4; ++i) {\n"
        "        int dst_c = 4 * gid.z + i;\n"
        "        int src_x = gid.x % $input_data_w$;\n"
        "        int src_y = gid.y % $input_data_h$;\n"
        "        int src_c = dst_c % $input_data_c$;\n"
        "        value_0[i] = $input_data_0[src_x, src_y, src_c / 4]$[src_c % "
        "4];\n"
        "      }\n    ";
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewTileNodeShader() {
  return std::make_unique<Tile>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
