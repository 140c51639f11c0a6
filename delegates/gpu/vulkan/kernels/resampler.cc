/*
 * Generates a compute shader that reads an (x, y) pair from input 1 at each output pixel and
 * bilinearly samples input 0 there, for every slice. It needs exactly two inputs and passes the
 * source height and width as parameters. The text reads both tensors itself and leaves the result
 * in value_0. Neighbours outside the source contribute zero, and a coordinate outside the open
 * range writes no value_0 from this text.
 */
#include "delegates/gpu/vulkan/kernels/resampler.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class Resampler : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    // The source is input 0 and the coordinates are input 1. x comes from .x and y from .y of
    // input 1's pixel at the same X and Y, slice 0.
    if (ctx.input_shapes.size() != 2) {
      return absl::InvalidArgumentError(
          "Resampler takes a source and its coordinates.");
    }
    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    GeneratedCode code;
    // Index 1 is height and index 2 is width. Worked case on a 4x4 source: coordinates (1.25, 0.5)
    // give floor (1, 0), neighbours at columns 1..2 and rows 0..1, and t = (0.25, 0.5). At x =
    // -0.5 the floor is -1, so src0 and src2 fall outside and are 0, weighted by 1 - t.x = 0.5.
    code.parameters = {{"src_height", static_cast<int32_t>(in[1])},
                       {"src_width", static_cast<int32_t>(in[2])}};
    // Coordinates not strictly inside (-1, size) on both axes, NaN among
    // them, sample nothing: their floors could leave the int range.
    code.source_code =
        "\n"
        "  highp int X = int(gid.x);\n"
        "  highp int Y = int(gid.y);\n"
        "  highp int S = int(gid.z);\n"
        "  highp vec2 f_coords = ($input_data_1[X, Y, 0]$).xy;\n"
        "  if (f_coords.x > -1.0 && f_coords.y > -1.0 && "
        "f_coords.x < float($src_width$) && "
        "f_coords.y < float($src_height$)) {\n"
        "  highp vec2 f_coords_floor = floor(f_coords);\n"
        "  highp ivec4 st;\n"
        "  st.xy = ivec2(f_coords_floor.x, f_coords_floor.y);\n"
        "  st.zw = st.xy + ivec2(1, 1);\n"
        "  highp vec2 t = f_coords - f_coords_floor;\n"
        "  bool stx_in = st.x >= 0 && st.x < $src_width$;\n"
        "  bool stz_in = st.z >= 0 && st.z < $src_width$;\n"
        "  bool sty_in = st.y >= 0 && st.y < $src_height$;\n"
        "  bool stw_in = st.w >= 0 && st.w < $src_height$;\n"
        "  vec4 src0 = (stx_in && sty_in) ? $input_data_0[st.x, st.y, S]$ : "
        "vec4(0.0);\n"
        "  vec4 src1 = (stz_in && sty_in) ? $input_data_0[st.z, st.y, S]$ : "
        "vec4(0.0);\n"
        "  vec4 src2 = (stx_in && stw_in) ? $input_data_0[st.x, st.w, S]$ : "
        "vec4(0.0);\n"
        "  vec4 src3 = (stz_in && stw_in) ? $input_data_0[st.z, st.w, S]$ : "
        "vec4(0.0);\n"
        "  value_0 = mix(mix(src0, src1, t.x), mix(src2, src3, t.x), t.y);\n"
        "  }\n";
    // Input is declared only because the text performs its own reads through $input_data_N[...]$.
    // The output is automatic, taken from value_0.
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewResamplerNodeShader() {
  return std::make_unique<Resampler>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
