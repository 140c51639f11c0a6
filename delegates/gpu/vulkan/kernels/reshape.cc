/*
 * Generates shader text that lays the same elements out under a new height, width and channel
 * count, matched by flat HWC index. It first checks that per-batch element counts agree and that
 * the ReshapeAttributes new_shape equals the output. It then passes input and output widths and
 * channel counts. Each invocation fills up to four channels of one output slice and splits each
 * one's flat index back into a source row, column and channel.
 */
#include "delegates/gpu/vulkan/kernels/reshape.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "sorvane/common/operations.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::sorvane::ReshapeAttributes;

class Reshape : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    const std::array<int64_t, 4>& out = ctx.output_shapes[0];
    // Batch is left out of the count. A 2x3x4 input (24 elements) to a 4x6x1 output (24) passes,
    // but to 5x5x1 (25) it fails.
    if (in[1] * in[2] * in[3] != out[1] * out[2] * out[3]) {
      return absl::InvalidArgumentError(
          "Number of elements in input & output tensors don't match.");
    }
    // A missing payload, or one of another type, fails here along with a new_shape that differs
    // from the output.
    const auto* attr = std::any_cast<ReshapeAttributes>(&ctx.op_attr);
    if (attr == nullptr || attr->new_shape.h != out[1] ||
        attr->new_shape.w != out[2] || attr->new_shape.c != out[3]) {
      return absl::InvalidArgumentError(
          "Dimensions for output does not match new_shape attribute");
    }
    GeneratedCode code;
    code.parameters = {
        {"input_data_0_w", static_cast<int32_t>(in[2])},
        {"input_channels", static_cast<int32_t>(in[3])},
        {"output_data_0_w", static_cast<int32_t>(out[2])},
        {"output_channels", static_cast<int32_t>(out[3])},
    };
    // Trace with a 2x3x4 input and a 4x6x1 output at gid (5, 1, 0), lane 0: p = 0 + 1*5 + 6*1 =
    // 11, input_ch_w = 12, src_y 0, src_x 11/4 = 2, src_z 3, giving slice 0, lane 3. Lanes 1..3
    // have dst_channel of at least 1 and are skipped.
    code.source_code =
        "\n    int input_ch_w = $input_channels$ * $input_data_0_w$;\n"
        "    int output_ch_w = $output_channels$ * $output_data_0_w$;\n"
        "    for (int i = 0; i < 4; ++i) {\n"
        "      int dst_channel = gid.z * 4 + i;\n"
        "      if (dst_channel >= $output_channels$) {\n"
        "        continue;\n"
        "      }\n"
        "      int p = dst_channel + $output_channels$ * gid.x + output_ch_w * "
        "gid.y;\n"
        "      int src_y = p / input_ch_w;\n"
        "      int src_x = (p % input_ch_w) / $input_channels$;\n"
        "      int src_z = (p % input_ch_w) % $input_channels$;\n"
        "      int src_layer = src_z / 4;\n"
        "      int src_channel = src_z % 4;\n"
        "      value_0[i] = $input_data_0[src_x, src_y, "
        "src_layer]$[src_channel];\n"
        "    }\n    ";
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewReshapeNodeShader() {
  return std::make_unique<Reshape>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
