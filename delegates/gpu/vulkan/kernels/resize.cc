/*
 * Generates upscaling shader text for Resize2DAttributes, using nearest or bilinear sampling. It
 * rejects an output smaller than the input on either axis, a missing payload, an output that
 * differs from new_shape, and any channel change. A 1x1 input is copied to every output pixel.
 * Otherwise the input size and a per-axis scale from CalculateResizeScale are passed as
 * parameters, and the sampling text reads the input itself and leaves the result in value_0.
 */
#include "delegates/gpu/vulkan/kernels/resize.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/operations.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::sorvane::CalculateResizeScale;
using ::sorvane::Resize2DAttributes;
using ::sorvane::SamplingType;

class Resize : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    const std::array<int64_t, 4>& out = ctx.output_shapes[0];
    // Only equal or larger sizes pass: 4x4 to 8x8 is accepted, 8x8 to 4x4 fails.
    if (in[2] > out[2] || in[1] > out[1]) {
      return absl::InvalidArgumentError("Output size is less than input size.");
    }
    const auto* attr = std::any_cast<Resize2DAttributes>(&ctx.op_attr);
    if (attr == nullptr || out[2] != attr->new_shape.w ||
        out[1] != attr->new_shape.h) {
      return absl::InvalidArgumentError(
          "Output size does not match new_size in attributes.");
    }
    if (in[3] != out[3]) {
      return absl::InvalidArgumentError("Input/output channels mismatch.");
    }
    GeneratedCode code;
    // With a single source pixel, every output reads pixel (0, 0) of its own slice, so no size or
    // scale parameters are needed.
    if (in[1] == 1 && in[2] == 1) {
      code.source_code = "value_0 = $input_data_0[0, 0, gid.z]$;";
    } else {
      // scale_factor holds the width scale in x and the height scale in y, matching gid.x and
      // gid.y in the text below.
      code.parameters = {
          {"input_data_0_h", static_cast<int32_t>(in[1])},
          {"input_data_0_w", static_cast<int32_t>(in[2])},
          {"scale_factor",
           Vec2<float>(CalculateResizeScale(static_cast<int32_t>(in[2]),
                                            static_cast<int32_t>(out[2]),
                                            *attr),
                       CalculateResizeScale(static_cast<int32_t>(in[1]),
                                            static_cast<int32_t>(out[1]),
                                            *attr))},
      };
      // The source coordinate is the output coordinate times the scale, first shifted by 0.5 for
      // half-pixel centres. align_corners adds 0.5 so that int() rounds the value instead of
      // truncating it, and the result is clamped into [0, size-1]. With scale 0.5 and half-pixel
      // centres, gid.x 3 gives 3.5*0.5 = 1.75, which is column 1.
      if (attr->type == SamplingType::NEAREST) {
        std::string x = attr->half_pixel_centers
                            ? "(float(gid.x) + 0.5) * $scale_factor.x$"
                            : "float(gid.x) * $scale_factor.x$";
        std::string y = attr->half_pixel_centers
                            ? "(float(gid.y) + 0.5) * $scale_factor.y$"
                            : "float(gid.y) * $scale_factor.y$";
        if (attr->align_corners) {
          x.append(" + 0.5");
          y.append(" + 0.5");
        }
        code.source_code = absl::StrCat(
            "  ivec2 coord;\n", "  coord.x = int(", x, ");\n",
            "  coord.y = int(", y, ");\n", "  coord.x = max(0, coord.x);\n",
            "  coord.y = max(0, coord.y);\n",
            "  coord.x = min(coord.x, $input_data_0_w$ - 1);\n",
            "  coord.y = min(coord.y, $input_data_0_h$ - 1);\n",
            "\n      value_0 = $input_data_0[coord.x, coord.y, gid.z]$;\n      ");
      } else if (attr->type == SamplingType::BILINEAR) {
        // Half-pixel centres add 0.5 before scaling and subtract 0.5 after. The neighbours are
        // floor and floor+1, kept inside the borders. With scale 0.5 and half-pixel centres, gid.x
        // 0 gives -0.25: floor is -1, both columns clamp to 0, and the result is column 0 whatever
        // t.x is. gid.x 3 gives 1.25, reading columns 1 and 2 with t.x 0.25.
        code.source_code = absl::StrCat(
            attr->half_pixel_centers
                ? "vec2 coord = (vec2(gid.xy) + 0.5) * $scale_factor$ - 0.5;"
                : "vec2 coord = vec2(gid.xy) * $scale_factor$;",
            "\n"
            "      vec2 coord_floor = floor(coord);\n"
            "      ivec2 icoord_floor = ivec2(coord_floor);\n"
            "      ivec2 borders = ivec2($input_data_0_w$, $input_data_0_h$) - "
            "ivec2(1, 1);\n"
            "      ivec4 st;\n"
            "      st.xy = max(icoord_floor, ivec2(0, 0));\n"
            "      st.zw = min(icoord_floor + ivec2(1, 1), borders);\n"
            "\n"
            "      vec2 t = coord - coord_floor; // interpolating factors\n"
            "\n"
            "      vec4 tex11 = $input_data_0[st.x, st.y, gid.z]$;\n"
            "      vec4 tex21 = $input_data_0[st.z, st.y, gid.z]$;\n"
            "      vec4 tex12 = $input_data_0[st.x, st.w, gid.z]$;\n"
            "      vec4 tex22 = $input_data_0[st.z, st.w, gid.z]$;\n"
            "\n"
            "      value_0 = mix(mix(tex11, tex21, t.x), mix(tex12, tex22, "
            "t.x), t.y);");
      } else {
        // Any sampling type other than nearest or bilinear ends here, after the size checks have
        // passed.
        return absl::InvalidArgumentError("Unknown sampling type");
      }
    }
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewResizeNodeShader() {
  return std::make_unique<Resize>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
