/*
 * Generates the GLSL bodies for 2D pooling and for max unpooling. Pooling passes the input's
 * extent, the stride, the prepended padding as an offset and the window size as parameters, then
 * writes one of three bodies: max with optional float window indices in value_1, an average over
 * windows known to lie inside the input, or an average that counts only positions inside.
 * MaxUnpooling undoes max pooling by gathering, for windows that do not overlap: each output
 * position finds the single pooled element whose window holds it and keeps that value only in
 * lanes whose stored index names its offset. Both read their inputs themselves.
 */
#include "delegates/gpu/vulkan/kernels/pooling.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/operations.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::sorvane::MaxUnpooling2DAttributes;
using ::sorvane::Pooling2DAttributes;
using ::sorvane::PoolingType;

// True when every window of every output position lies inside the input.
bool WindowsInside(int prepended, int kernel, int stride, int input,
                   int output) {
  // Both edges of the first and last window are checked on one axis. Example: input 4, kernel 2,
  // stride 2, no padding, output 2: 0 <= 0, 2 <= 4, 2 >= 0 and 4 <= 4, so true. Kernel 3, stride
  // 1, padding 1 fails at once because prepended is above 0.
  return prepended <= 0 && kernel - prepended <= input &&
         (output - 1) * stride - prepended >= 0 &&
         (output - 1) * stride - prepended + kernel <= input;
}

class Pooling : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr = std::any_cast<Pooling2DAttributes>(&ctx.op_attr);
    if (attr == nullptr || ctx.input_shapes.empty() ||
        ctx.output_shapes.empty()) {
      return absl::InvalidArgumentError("Incorrect attributes' type.");
    }
    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    const std::array<int64_t, 4>& out = ctx.output_shapes[0];
    // The order of these six is fixed; the tests read stride at position 2 and offset at position
    // 3.
    std::vector<Variable> parameters = {
        {"input_data_0_h", static_cast<int32_t>(in[1])},
        {"input_data_0_w", static_cast<int32_t>(in[2])},
        {"stride", Vec2<int32_t>(attr->strides.w, attr->strides.h)},
        {"offset", Vec2<int32_t>(attr->padding.prepended.w,
                                 attr->padding.prepended.h)},
        {"window_h", attr->kernel.h},
        {"window_w", attr->kernel.w},
    };
    std::string source;
    if (attr->type == PoolingType::MAX) {
      // Only prepended padding larger than the kernel is refused, equal padding passes. Example:
      // kernel 2 with padding 3 ends here.
      if (attr->kernel.h < attr->padding.prepended.h ||
          attr->kernel.w < attr->padding.prepended.w) {
        return absl::InvalidArgumentError("Padding is bigger than kernel.");
      }
      // value_1 is made only when a second output exists to receive it.
      if (attr->output_indices && ctx.output_shapes.size() < 2) {
        return absl::InvalidArgumentError(
            "Max pooling with indices needs a second output.");
      }
      // The lowest finite float and index 0 start every window, and only a
      // strictly greater value replaces them, lane by lane: NaN never wins
      // and an all -Inf window gives the lowest float, as the CPU does.
      // Indices are the window offset + 0.1, stored as floats.
      source =
          "\n  value_0 = vec4(-3.402823466e+38);\n"
          "  ivec2 base_coord = gid.xy * $stride$ - $offset$;\n";
      if (attr->output_indices) {
        // Inserted at the front so value_1 is declared before the loop that updates it, and highp
        // requests full float precision for the stored indices.
        source.insert(0, "\n  highp vec4 value_1 = vec4(0.1);");
      }
      // Positions outside the input are skipped, so padding never adds a value. greaterThan and
      // mix act per lane, so each of a slice's four channels keeps its own maximum and its own
      // index. Example: kernel 2, at a = 1, b = 0 the window index is 2.1.
      absl::StrAppend(
          &source,
          "  for (int a = 0; a < $window_h$; ++a) {\n"
          "    for (int b = 0; b < $window_w$; ++b) {\n"
          "      ivec2 coord = base_coord + ivec2(b, a);\n"
          "      if (coord.x < 0 || coord.y < 0 || coord.x >= "
          "$input_data_0_w$ || coord.y >= $input_data_0_h$) {\n"
          "        continue;\n"
          "      }\n"
          "      vec4 input_ = $input_data_0[coord.x, coord.y, gid.z]$;\n"
          "      bvec4 greater = greaterThan(input_, value_0);\n",
          attr->output_indices
              ? "      float window_index = float(a * $window_w$ + b) + 0.1;\n"
                "      value_1 = mix(value_1, vec4(window_index), greater);\n"
              : "",
          "      value_0 = mix(value_0, input_, greater);\n"
          "    }\n"
          "  }\n");
    } else if (attr->type == PoolingType::AVERAGE) {
      // Both axes must pass for the body without bounds checks, which divides by the whole window
      // size.
      if (WindowsInside(attr->padding.prepended.w, attr->kernel.w,
                        attr->strides.w, static_cast<int>(in[2]),
                        static_cast<int>(out[2])) &&
          WindowsInside(attr->padding.prepended.h, attr->kernel.h,
                        attr->strides.h, static_cast<int>(in[1]),
                        static_cast<int>(out[1]))) {
        // Example: 4 x 4 input, kernel 2, stride 2, no padding: every 2 x 2 window lies inside, so
        // each sum is divided by 4.
        source =
            "\n  for (int a = 0; a < $window_h$; ++a) {\n"
            "    for (int b = 0; b < $window_w$; ++b) {\n"
            "      ivec2 coord = gid.xy * $stride$ - $offset$ + ivec2(b, a);\n"
            "      value_0 += $input_data_0[coord.x, coord.y, gid.z]$;\n"
            "    }\n"
            "  }\n"
            "  value_0 /= float($window_h$ * $window_w$);\n";
      } else {
        // Positions outside the input count neither in the sum nor in the
        // size; a window that covers none gives 0.
        source =
            "\n  int window_size = 0;\n"
            "  for (int a = 0; a < $window_h$; ++a) {\n"
            "    for (int b = 0; b < $window_w$; ++b) {\n"
            "      ivec2 coord = gid.xy * $stride$ - $offset$ + ivec2(b, a);\n"
            "      if (coord.x >= 0 && coord.y >= 0 && coord.x < "
            "$input_data_0_w$ && coord.y < $input_data_0_h$) {\n"
            "        value_0 += $input_data_0[coord.x, coord.y, gid.z]$;\n"
            "        window_size++;\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "  value_0 = window_size > 0 ? value_0 / float(window_size) : "
            "vec4(0.0);\n";
      }
    } else {
      // UNDEFINED and every other type share the message used for missing attributes.
      return absl::InvalidArgumentError("Incorrect attributes' type.");
    }
    GeneratedCode code;
    code.parameters = std::move(parameters);
    code.source_code = std::move(source);
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

class MaxUnpooling : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr = std::any_cast<MaxUnpooling2DAttributes>(&ctx.op_attr);
    // Input 0 holds pooled values and input 1 the float indices that max pooling with indices
    // writes.
    if (attr == nullptr || ctx.input_shapes.size() < 2) {
      return absl::InvalidArgumentError(
          "Max unpooling takes pooled values, their indices and its "
          "attributes.");
    }
    // The body divides by the stride and compares offsets with the kernel, so zero or negative
    // values are refused before any code is built.
    if (attr->strides.w < 1 || attr->strides.h < 1 || attr->kernel.w < 1 ||
        attr->kernel.h < 1) {
      return absl::InvalidArgumentError(
          "Max unpooling needs a positive kernel and stride.");
    }
    // Overlapping windows scatter several maxima to one position; which one
    // the CPU keeps no gather can tell.
    if (attr->kernel.w > attr->strides.w || attr->kernel.h > attr->strides.h) {
      return absl::UnimplementedError(
          "Max unpooling with a kernel larger than its stride is not "
          "supported.");
    }
    // Extents are the pooled input's; they bound which window an output position can belong to.
    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    GeneratedCode code;
    // Example with stride 2 and no offset: output (2, 3) gives coord (1, 1) and t (0, 1), so
    // t_index 2; lanes whose truncated index is 2 take the pooled value, the others become 0.
    code.parameters = {
        {"stride", Vec2<int32_t>(attr->strides.w, attr->strides.h)},
        {"offset", Vec2<int32_t>(attr->padding.prepended.w,
                                 attr->padding.prepended.h)},
        {"window_h", attr->kernel.h},
        {"window_w", attr->kernel.w},
        {"input_data_0_h", static_cast<int32_t>(in[1])},
        {"input_data_0_w", static_cast<int32_t>(in[2])},
    };
    // Indices arrive as floats (offset + 0.1) and are truncated. A position
    // past the kernel (stride > kernel) or past the pooled extent is covered
    // by no window and stays 0.
    code.source_code =
        "\n  ivec2 coord = (gid.xy + $offset$) / $stride$;\n"
        "  ivec2 t = gid.xy - (coord * $stride$ - $offset$);\n"
        "  if (t.x < $window_w$ && t.y < $window_h$ && "
        "coord.x < $input_data_0_w$ && coord.y < $input_data_0_h$) {\n"
        "    ivec4 indices = ivec4($input_data_1[coord.x, coord.y, gid.z]$);\n"
        "    vec4 input_ = $input_data_0[coord.x, coord.y, gid.z]$;\n"
        "    int t_index = t.y * $window_w$ + t.x;\n"
        "    value_0 = mix(vec4(0.0), input_, equal(indices, "
        "ivec4(t_index)));\n"
        "  }\n";
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewPoolingNodeShader() {
  return std::make_unique<Pooling>();
}

std::unique_ptr<NodeShader> NewMaxUnpoolingNodeShader() {
  return std::make_unique<MaxUnpooling>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
