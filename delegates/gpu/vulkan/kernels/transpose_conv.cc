/*
 * Generates a gather-style shader for transposed convolution. Each invocation computes one output
 * slice at gid, visiting only the kernel taps that land on an input sample. The weights are
 * uploaded as a read-only object in transposed PHWO4I4 layout. Unsupported inputs are rejected
 * before any object is built, and an optional bias is added after the accumulation loops.
 */
#include "delegates/gpu/vulkan/kernels/transpose_conv.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/convert.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/kernels/weights.h"
#include "delegates/gpu/vulkan/object.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class ConvolutionTransposedBuffers : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    if (ctx.input_shapes.size() != 1) {
      return absl::UnimplementedError(
          "Convolution Transposed does not support more than 1 runtime "
          "tensor");
    }
    const auto* attr =
        std::any_cast<ConvolutionTransposedAttributes>(&ctx.op_attr);
    if (attr == nullptr) return AttributesOfAnotherType(ctx.op_type);
    const OHWI& shape = attr->weights.shape;
    const HW& prepended = attr->padding.prepended;
    // The shader's first tap is (padding + stride - gid % stride) % stride:
    // a negative padding would take % of a negative operand, undefined in
    // GLSL.
    if (prepended.h > shape.h - 1 || prepended.w > shape.w - 1) {
      return absl::UnimplementedError(absl::StrCat(
          ctx.op_type, ": prepended padding ", prepended.h, "x", prepended.w,
          " exceeds kernel - 1 of the ", shape.h, "x", shape.w, " kernel"));
    }

    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    // The shader reads weights as [l * 4 + k, tap i, gid.z]: four rows for each input slice l, one
    // for each output lane k.
    std::vector<std::pair<std::string, Object>> objects = {
        {"weights",
         MakeReadonlyObject(Get3DSizeForPHWO4I4(shape),
                            ConvertToPHWO4I4Transposed(attr->weights))}};
    // p0 is the first tap for which gid + p0 is congruent to padding modulo stride. For that tap
    // idx = gid + tap - padding is a multiple of stride, so idx / stride is an exact input
    // coordinate, and later taps step by stride. Example: kernel 3, stride 2 and prepended 1 give
    // padding 1; output x 5 then uses taps 0 and 2, reading input x 2 and 3.
    std::string source =
        "\n    #define IN_BOUNDS(p, p0, p1) (all(greaterThanEqual(p, p0)) && "
        "all(lessThan(p, p1)))\n\n"
        "    ivec2 p0 = ($padding$ + $stride$ - gid.xy % $stride$) % "
        "$stride$;\n"
        "    for (int y = p0.y; y < $kernel_size.y$; y += $stride.y$) {\n"
        "      for (int x = p0.x; x < $kernel_size.x$; x += $stride.x$) {\n\n"
        "        int i = int(float(y * $kernel_size.x$) + float(x));\n"
        "        ivec2 idx = ivec2(vec2(gid.xy + ivec2(x, y)) - "
        "vec2($padding$));\n\n"
        "        if (IN_BOUNDS(idx, ivec2(0), ivec2($input_data_0_w$, "
        "$input_data_0_h$) * $stride$)) {\n"
        "          ivec2 coord = idx / $stride$;\n"
        "          for (int l = 0; l < $src_depth$; ++l) {\n"
        "            vec4 src_color = $input_data_0[coord.x, coord.y, l]$;\n"
        "            value_0.x += dot(src_color, $weights[l * 4 + 0, i, "
        "gid.z]$);\n"
        "            value_0.y += dot(src_color, $weights[l * 4 + 1, i, "
        "gid.z]$);\n"
        "            value_0.z += dot(src_color, $weights[l * 4 + 2, i, "
        "gid.z]$);\n"
        "            value_0.w += dot(src_color, $weights[l * 4 + 3, i, "
        "gid.z]$);\n"
        "          }\n"
        "        }\n"
        "      }\n"
        "    }\n";
    // Bias is added once per output slice after all taps. When the bias holds no data, neither the
    // line nor the object is emitted.
    if (!attr->bias.data.empty()) {
      source.append("value_0 += $bias[gid.z]$;\n");
      AppendBias(attr->bias, &objects);
    }

    GeneratedCode code;
    // padding here is kernel - 1 - prepended, which the check above keeps at 0 or more.
    // kernel_size, stride and padding are passed width first to match the shader's .x and .y.
    code.parameters = {
        {"input_data_0_h", static_cast<int32_t>(in[1])},
        {"input_data_0_w", static_cast<int32_t>(in[2])},
        {"src_depth", Slices(shape.i)},
        {"kernel_size", Vec2<int32_t>(shape.w, shape.h)},
        {"stride", Vec2<int32_t>(attr->stride.w, attr->stride.h)},
        {"padding", Vec2<int32_t>(shape.w - 1 - prepended.w,
                                  shape.h - 1 - prepended.h)},
    };
    code.objects = std::move(objects);
    code.workload = Vec3<uint32_t>(0, 0, 0);
    code.workgroup = Vec3<uint32_t>(0, 0, 0);
    code.source_code = std::move(source);
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewConvolutionTransposedNodeShader() {
  return std::make_unique<ConvolutionTransposedBuffers>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
