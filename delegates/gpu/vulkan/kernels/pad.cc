/*
 * Generates the GLSL body that pads an input with zeros or with a mirror of its interior, in
 * height, width and channels but never in batch. GenerateCode first refuses other content types,
 * negative amounts, batch padding and reflect amounts as large as the input. It then emits the
 * input's extent and the prepended amounts as integer parameters and chooses one of five bodies:
 * mirror by whole slice or by lane, or zero by unshifted slice, by shifted whole slice or by lane.
 * Every body reads the input itself at a computed source position and leaves value_0 for the
 * automatic output write.
 */
#include "delegates/gpu/vulkan/kernels/pad.h"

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

using ::sorvane::PadAttributes;
using ::sorvane::PaddingContentType;

class Pad : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    // The pointer form of any_cast gives null, not an exception, when the attributes are absent or
    // of another type.
    const auto* attr = std::any_cast<PadAttributes>(&ctx.op_attr);
    if (attr == nullptr ||
        (attr->type != PaddingContentType::ZEROS &&
         attr->type != PaddingContentType::REFLECT)) {
      return absl::UnimplementedError(
          "Only ZERO and REFLECT padding types are supported.");
    }
    if (attr->appended.h < 0 || attr->appended.w < 0 ||
        attr->appended.c < 0 || attr->prepended.h < 0 ||
        attr->prepended.w < 0 || attr->prepended.c < 0) {
      return absl::UnimplementedError("Negative padding is not supported.");
    }
    // The sign check above does not look at batch, so a negative batch amount also ends here.
    if (attr->appended.b != 0 || attr->prepended.b != 0) {
      return absl::UnimplementedError("Padding for BATCH is not supported.");
    }
    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    const bool reflect = attr->type == PaddingContentType::REFLECT;
    // The mirror formula reflects once: an amount at or past the input's
    // extent would read outside it.
    if (reflect && (attr->prepended.h >= in[1] || attr->appended.h >= in[1] ||
                    attr->prepended.w >= in[2] || attr->appended.w >= in[2] ||
                    attr->prepended.c >= in[3] || attr->appended.c >= in[3])) {
      return absl::UnimplementedError(
          "Reflect padding must be smaller than the input on its axis.");
    }
    GeneratedCode code;
    // prepended is packed as (w, h, c, 0) so the GLSL reads .x for width, .y for height and .z for
    // channels, in gid's order.
    code.parameters = {
        {"input_data_0_h", static_cast<int32_t>(in[1])},
        {"input_data_0_w", static_cast<int32_t>(in[2])},
        {"input_data_0_c", static_cast<int32_t>(in[3])},
        {"prepended", Vec4<int32_t>(attr->prepended.w, attr->prepended.h,
                                    attr->prepended.c, 0)},
    };
    const bool channels_padded =
        attr->prepended.c != 0 || attr->appended.c != 0;
    std::string source;
    if (reflect) {
      // The mirror skips the edge row itself. Example: width 4, prepended 1: gid.x 0 gives -1, abs
      // 1, then 3 - abs(1 - 3) = 1; gid.x 5 gives 4, then 3 - abs(4 - 3) = 2.
      source =
          "\n  int src_x = gid.x - $prepended.x$;\n"
          "  src_x = abs(src_x);\n"
          "  src_x = $input_data_0_w$ - 1 - abs(src_x - $input_data_0_w$ + "
          "1);\n"
          "\n  int src_y = gid.y - $prepended.y$;\n"
          "  src_y = abs(src_y);\n"
          "  src_y = $input_data_0_h$ - 1 - abs(src_y - $input_data_0_h$ + "
          "1);\n";
      // Each of a slice's four output lanes maps to its own source channel, which may sit in
      // another input slice, so lanes are gathered one at a time. Example for the clamp: 3 input
      // channels with 2 appended make 5 output channels in 2 slices; lane 7 mirrors to 2 - abs(7 -
      // 2) = -3, which the clamp turns into 0.
      if (channels_padded) {
        source.append(
            "\n  int start_channel = gid.z * 4;\n"
            "  for (int i = 0; i < 4; ++i) {\n"
            "    int channel = start_channel + i;\n"
            "    int src_z = channel - $prepended.z$;\n"
            "    src_z = abs(src_z);\n"
            "    src_z = $input_data_0_c$ - 1 - abs(src_z - $input_data_0_c$ + "
            "1);\n"
            "    // We need additional clamp for z, so that we use alignment "
            "for channels\n"
            "    // and can proceed extra channels that can lead to reading "
            "out of\n"
            "    // resource.\n"
            "    src_z = clamp(src_z, 0, $input_data_0_c$ - 1);\n"
            "    value_0[i] = $input_data_0[src_x, src_y, src_z / 4]$[src_z % "
            "4];\n"
            "  }\n");
      } else {
        // Without channel padding, output and input slices line up one for one, so a whole vec4 is
        // read.
        source.append("  value_0 = $input_data_0[src_x, src_y, gid.z]$;\n");
      }
    } else {
      // Output positions whose source lies outside the input skip every read and leave value_0 as
      // it is.
      source =
          "\n  int src_x = gid.x - $prepended.x$;\n"
          "  int src_y = gid.y - $prepended.y$;\n"
          "  if (src_x >= 0 && src_x < $input_data_0_w$ && src_y >= 0 && "
          "src_y < $input_data_0_h$) {\n";
      if (!channels_padded) {
        source.append("    value_0 = $input_data_0[src_x, src_y, gid.z]$;\n");
      } else if (attr->prepended.c % 4 == 0 && in[3] % 4 == 0) {
        // Whole slices only when the input has no padding lanes to carry
        // into the middle of the output.
        code.parameters.push_back(
            {"src_slices", static_cast<int32_t>((in[3] + 3) / 4)});
        // Example: 8 input channels with 4 prepended: output slice 0 has src_z -1 and is skipped,
        // and slices 1 and 2 read input slices 0 and 1 of the 2 in src_slices.
        source.append(
            "\n    int src_z = gid.z - $prepended.z$ / 4;\n"
            "    if (src_z >= 0 && src_z < $src_slices$) {\n"
            "      value_0 = $input_data_0[src_x, src_y, src_z]$;\n"
            "    }\n");
      } else {
        // A prepended amount that is not a multiple of 4 shifts channels across slice borders.
        // Example: 3 prepended: output channel 5 reads source channel 2, slice 0 lane 2; channels
        // 0 to 2 stay unread.
        source.append(
            "\n    int start_channel = gid.z * 4;\n"
            "    for (int i = 0; i < 4; ++i) {\n"
            "      int channel = start_channel + i;\n"
            "      int src_z = channel - $prepended.z$;\n"
            "      if (src_z >= 0 && src_z < $input_data_0_c$) {\n"
            "        value_0[i] = $input_data_0[src_x, src_y, src_z / "
            "4]$[src_z % 4];\n"
            "      }\n"
            "    }\n");
      }
      source.append("  }\n");
    }
    code.source_code = std::move(source);
    // Input is DECLARE_ONLY because each body indexes it at its own source position; output AUTO
    // stores value_0 at gid.
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewPadNodeShader() {
  return std::make_unique<Pad>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
