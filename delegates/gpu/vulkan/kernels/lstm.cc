/*
 * Generates the shader for one LSTM step over gates computed beforehand. GenerateCode checks for
 * two inputs and two outputs and their channel counts, then emits one of two gate readers.
 * Whole-slice reads are used when the state's channel count is a multiple of 4, and lane-by-lane
 * reads otherwise. Both end in the same tail, which turns the gates into the new state and
 * activation held in value_0 and value_1.
 */
#include "delegates/gpu/vulkan/kernels/lstm.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class LstmNodeShader : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    if (ctx.input_shapes.size() != 2 || ctx.output_shapes.size() != 2) {
      return absl::InvalidArgumentError(
          "LSTM takes gates and a state and gives a state and an "
          "activation.");
    }
    // Channels come from index 3 of each shape. With C = 6, input 0 must have 24 channels and both
    // outputs 6.
    const int64_t channels = ctx.input_shapes[1][3];
    if (ctx.input_shapes[0][3] != 4 * channels ||
        ctx.output_shapes[0][3] != channels ||
        ctx.output_shapes[1][3] != channels) {
      return absl::InvalidArgumentError(
          "LSTM gates must have four times the state's channels, and both "
          "outputs the state's.");
    }
    GeneratedCode code;
    // For C = 8 (two slices), slice 1's forget gate (gate 2) is slice 1 + 2 * 2 = 5. That slice
    // holds channels 20 to 23, which are 2 * 8 + 4 to 2 * 8 + 7.
    if (channels % 4 == 0) {
      // Whole slices: gate g of slice z is slice z + g * slices.
      code.source_code =
          "\n      vec4 prev_state  = $input_data_1[gid.x, gid.y, gid.z]$;\n"
          "\n      int c0 = 0 * $workload_z$;\n"
          "      int c1 = 1 * $workload_z$;\n"
          "      int c2 = 2 * $workload_z$;\n"
          "      int c3 = 3 * $workload_z$;\n"
          "\n      // input, new, forget, output\n"
          "      vec4 gate_0 = $input_data_0[gid.x, gid.y, gid.z + c0]$;\n"
          "      vec4 gate_1 = $input_data_0[gid.x, gid.y, gid.z + c1]$;\n"
          "      vec4 gate_2 = $input_data_0[gid.x, gid.y, gid.z + c2]$;\n"
          "      vec4 gate_3 = $input_data_0[gid.x, gid.y, gid.z + c3]$;\n";
    } else {
      // A gate group ends inside a slice: gate g of channel c is channel
      // g * C + c, read lane by lane.
      code.parameters = {{"state_channels", static_cast<int32_t>(channels)}};
      // With C = 6 and gid.z = 1, lanes 0 and 1 take channels 4 and 5, and the loop breaks at
      // channel 6, leaving lanes 2 and 3 at 0. For example, the new-input gate of channel 5 is
      // channel 11, found in slice 2, lane 3.
      code.source_code =
          "\n      vec4 prev_state  = $input_data_1[gid.x, gid.y, gid.z]$;\n"
          "      vec4 gate_0 = vec4(0.0);\n"
          "      vec4 gate_1 = vec4(0.0);\n"
          "      vec4 gate_2 = vec4(0.0);\n"
          "      vec4 gate_3 = vec4(0.0);\n"
          "      for (int i = 0; i < 4; ++i) {\n"
          "        int c = gid.z * 4 + i;\n"
          "        if (c >= $state_channels$) break;\n"
          "        int g0 = c;\n"
          "        int g1 = c + $state_channels$;\n"
          "        int g2 = c + 2 * $state_channels$;\n"
          "        int g3 = c + 3 * $state_channels$;\n"
          "        gate_0[i] = $input_data_0[gid.x, gid.y, g0 / 4]$[g0 % 4];\n"
          "        gate_1[i] = $input_data_0[gid.x, gid.y, g1 / 4]$[g1 % 4];\n"
          "        gate_2[i] = $input_data_0[gid.x, gid.y, g2 / 4]$[g2 % 4];\n"
          "        gate_3[i] = $input_data_0[gid.x, gid.y, g3 / 4]$[g3 % 4];\n"
          "      }\n";
    }
    // In the lane-by-lane path a padding lane's zero gates give sigmoid 0.5 and tanh 0, so that
    // lane's new state is half its previous state.
    code.source_code.append(
        "\n      vec4 input_gate  = 1.0f / (1.0f + exp(-1.0 * gate_0));  // "
        "sig(x)\n"
        "      vec4 new_input   = tanh(gate_1);                        // "
        "tanh(x)\n"
        "      vec4 forget_gate = 1.0f / (1.0f + exp(-1.0 * gate_2));  // "
        "sig(x)\n"
        "      vec4 output_gate = 1.0f / (1.0f + exp(-1.0 * gate_3));  // "
        "sig(x)\n"
        "\n      vec4 new_state = input_gate * new_input + forget_gate * "
        "prev_state;\n"
        "      vec4 activation = output_gate * tanh(new_state);\n"
        "\n      value_0 = new_state;\n"
        "      value_1 = activation;\n    ");
    // All input reads are explicit and indexed by gid. Output stays AUTO, so the shader only sets
    // value_0 and value_1 and stores neither itself.
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewLstmNodeShader() {
  return std::make_unique<LstmNodeShader>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
