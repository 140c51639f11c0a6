/*
 * Generates GLSL for 2D convolution nodes with one runtime input and one group. Convolution
 * handles any kernel size: it walks kernel positions, through an offsets table for at most 9
 * positions or through nested loops with dilation and padding. For each input slice it dots the
 * input with four weight rows to build one output slice. Convolution1x1 handles pointwise kernels
 * without stride, dilation or padding; each invocation computes `multiplier` neighbouring output
 * columns that share weight loads, with SelectMultiplier choosing the count. Both upload the
 * weights converted by ConvertToPHWO4I4 as a read-only object and append the bias when it has
 * data.
 */
#include "delegates/gpu/vulkan/kernels/conv.h"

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
#include "delegates/gpu/vulkan/kernels/ideal_workgroup_picker.h"
#include "delegates/gpu/vulkan/kernels/weights.h"
#include "delegates/gpu/vulkan/object.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

constexpr char kOneTensor[] =
    "Convolution does not support more than 1 runtime tensor";
constexpr char kOneGroup[] = "Convolution does not support more than 1 group";

class Convolution : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    // Only one runtime tensor is accepted; the weights come from the attributes, not from a second
    // input.
    if (ctx.input_shapes.size() != 1) {
      return absl::UnimplementedError(kOneTensor);
    }
    const auto* attr = std::any_cast<Convolution2DAttributes>(&ctx.op_attr);
    if (attr == nullptr) return AttributesOfAnotherType(ctx.op_type);
    if (attr->groups != 1) return absl::UnimplementedError(kOneGroup);

    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    const OHWI& shape = attr->weights.shape;
    // A 3x3 kernel gives 9 and uses the offsets table, while a 5x5 kernel gives 25 and uses the
    // nested loops.
    const int32_t kernel_size = shape.h * shape.w;
    const auto in_h = static_cast<int32_t>(in[1]);
    const auto in_w = static_cast<int32_t>(in[2]);
    // The $...$ names in the source below are resolved against these parameters and the objects.
    std::vector<Variable> parameters =
        KernelLoopParameters(*attr, in_h, in_w, 0);
    std::vector<std::pair<std::string, Object>> objects = {
        {"weights", MakeReadonlyObject(Get3DSizeForPHWO4I4(shape),
                                       ConvertToPHWO4I4(attr->weights))}};

    std::string source;
    if (kernel_size <= 9) {
      // In both forms, i indexes the kernel position, which is the weights' second coordinate.
      source =
          "\n        for (int i = 0; i < $offsets_count$; ++i) {\n"
          "          ivec2 coord = gid.xy * $stride$ + $offsets[i]$;";
    } else {
      source =
          "\n      int i = 0;\n"
          "      for (int ky = 0; ky < $kernel_h$; ky++) {\n"
          "        for (int kx = 0; kx < $kernel_w$; kx++, i++) {\n"
          "          ivec2 coord = gid.xy * $stride$ + ivec2(kx * $dilation_w$ "
          "- $padding_w$, ky * $dilation_h$ - $padding_h$);";
    }
    // The bounds test is emitted only when padding exists, so taps falling in the padded border
    // are skipped.
    if (HasPadding(attr->padding.prepended, attr->padding.appended)) {
      source.append(
          "\n        if (coord.x < 0 || coord.y < 0 || coord.x >= "
          "$input_data_0_w$ || coord.y >= $input_data_0_h$) {\n"
          "          continue;\n"
          "        }");
    }
    // Each of the four rows at l * 4 + k holds output lane k's weights against input slice l's
    // four channels.
    source.append(
        "\n          for (int l = 0; l < $src_depth$; ++l) {\n"
        "            vec4 input_ = $input_data_0[coord.x, coord.y, l]$;\n"
        "            value_0.x += dot(input_, $weights[l * 4 + 0, i, gid.z]$);\n"
        "            value_0.y += dot(input_, $weights[l * 4 + 1, i, gid.z]$);\n"
        "            value_0.z += dot(input_, $weights[l * 4 + 2, i, gid.z]$);\n"
        "            value_0.w += dot(input_, $weights[l * 4 + 3, i, gid.z]$);\n"
        "          }\n"
        "        }\n");
    // Closes the outer ky loop, which only the nested-loop form opens.
    if (kernel_size > 9) source.append("\n      }\n");
    if (!attr->bias.data.empty()) {
      source.append("value_0 += $bias[gid.z]$;\n");
      AppendBias(attr->bias, &objects);
    }

    GeneratedCode code;
    code.parameters = std::move(parameters);
    code.objects = std::move(objects);
    code.workload = Vec3<uint32_t>(0, 0, 0);
    // The workgroup is looked up by kernel size, strides and a shape of (output channels, input h,
    // w, c).
    code.workgroup = GetIdealWorkgroupIfPossible(
        *ctx.gpu_info, OperationType::CONVOLUTION_2D, HW(shape.h, shape.w),
        attr->strides,
        OHWI(shape.o, in_h, in_w, static_cast<int32_t>(in[3])));
    code.source_code = std::move(source);
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

// The pointwise convolution's work group before the ideal tables, by
// output slices.
Vec3<uint32_t> Default1x1Workgroup(int32_t dst_depth, bool adreno) {
  // E.g. 6 output slices give (4, 8, 4) when `adreno` is set and (16, 4, 4) otherwise.
  if (dst_depth < 2) return Vec3<uint32_t>(16, 16, 1);
  if (dst_depth < 4) {
    return adreno ? Vec3<uint32_t>(8, 8, 2) : Vec3<uint32_t>(16, 8, 2);
  }
  if (dst_depth < 8) {
    return adreno ? Vec3<uint32_t>(4, 8, 4) : Vec3<uint32_t>(16, 4, 4);
  }
  if (dst_depth < 32) {
    return adreno ? Vec3<uint32_t>(4, 4, 8) : Vec3<uint32_t>(8, 4, 8);
  }
  if (dst_depth < 64) {
    return adreno ? Vec3<uint32_t>(4, 4, 16) : Vec3<uint32_t>(8, 4, 8);
  }
  return adreno ? Vec3<uint32_t>(2, 8, 16) : Vec3<uint32_t>(8, 4, 8);
}

class Convolution1x1 : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    if (ctx.input_shapes.size() != 1) {
      return absl::UnimplementedError(kOneTensor);
    }
    const auto* attr = std::any_cast<Convolution2DAttributes>(&ctx.op_attr);
    if (attr == nullptr) return AttributesOfAnotherType(ctx.op_type);
    const OHWI& shape = attr->weights.shape;
    // The generated body reads input column gid.x * multiplier + i at output column gid.x *
    // multiplier + i, which only holds with a 1x1 kernel, unit stride and dilation, and no
    // padding, as checked here.
    if (shape.h != 1 || shape.w != 1) {
      return absl::UnimplementedError("Height and width should be 1.");
    }
    if (attr->dilations.h != 1 || attr->dilations.w != 1) {
      return absl::UnimplementedError("Dilations are not supported.");
    }
    if (attr->strides.h != 1 || attr->strides.w != 1) {
      return absl::UnimplementedError("Strides are not supported.");
    }
    if (HasPadding(attr->padding.prepended, attr->padding.appended)) {
      return absl::UnimplementedError("Padding is not supported.");
    }
    if (attr->groups != 1) return absl::UnimplementedError(kOneGroup);

    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    const std::array<int64_t, 4>& out =
        ctx.output_shapes.empty() ? in : ctx.output_shapes[0];
    // Input and output widths match here, so the multiplier chosen from the input width also
    // divides the output width.
    const int multiplier = SelectMultiplier(static_cast<int32_t>(in[2]), ctx);

    std::vector<std::pair<std::string, Object>> objects = {
        {"weights",
         MakeReadonlyObject(
             Vec3<uint32_t>(4, static_cast<uint32_t>(Slices(shape.i)),
                            static_cast<uint32_t>(Slices(shape.o))),
             ConvertToPHWO4I4(attr->weights))}};

    std::string source;
    for (int i = 0; i < multiplier; ++i) {
      // highp accumulators keep the sums at full precision even when the input's precision is
      // reduced.
      absl::StrAppend(&source, "highp vec4 result", i, " = vec4(0);\n");
    }
    source.append("vec4 f;\n");
    source.append("for (int l = 0; l < $src_depth$; ++l) {\n");
    for (int i = 0; i < multiplier; ++i) {
      absl::StrAppend(&source, "  vec4 input", i, " = $input_data_0[gid.x * ",
                      multiplier, " + ", i, ",gid.y,l]$;\n");
    }
    // Row k of weights[k, l, gid.z] gives output lane k of slice gid.z against input slice l, and
    // each row is loaded once for all `multiplier` columns.
    for (int k = 0; k < 4; ++k) {
      absl::StrAppend(&source, "  f = $weights[", k, ", l, gid.z]$;\n");
      for (int i = 0; i < multiplier; ++i) {
        absl::StrAppend(&source, "  result", i, "[", k, "] += dot(input", i,
                        ", f);\n");
      }
    }
    source.append("}\n");
    if (!attr->bias.data.empty()) {
      AppendBias(attr->bias, &objects);
      source.append("vec4 b = $bias[gid.z]$;\n");
      for (int i = 0; i < multiplier; ++i) {
        absl::StrAppend(&source, "result", i, " += b;\n");
      }
    }
    IoMode output = IoMode::AUTO;
    // With one column, value_0 is stored automatically. With several, each result is stored at its
    // own column, so the output is only declared.
    if (multiplier == 1) {
      source.append("value_0 = result0;\n");
    } else {
      output = IoMode::DECLARE_ONLY;
      for (int i = 0; i < multiplier; ++i) {
        absl::StrAppend(&source, "$inplace_update:result", i, "$\n",
                        "$output_data_0[gid.x * ", multiplier, " + ", i,
                        ",gid.y,gid.z] = result", i, "$;\n");
      }
    }

    const int32_t dst_depth = Slices(out[3]);
    GeneratedCode code;
    // E.g. 10 input channels give a src_depth of 3 slices.
    code.parameters = {{"src_depth", Slices(in[3])}};
    code.objects = std::move(objects);
    // E.g. an output width of 12 with multiplier 4 gives 3 invocations per row.
    code.workload = Vec3<uint32_t>(static_cast<uint32_t>(out[2] / multiplier),
                                   static_cast<uint32_t>(out[1]),
                                   static_cast<uint32_t>(dst_depth));
    // Default1x1Workgroup's choice is passed as the fallback to the ideal-workgroup lookup.
    code.workgroup = GetIdealWorkgroupIfPossible(
        *ctx.gpu_info, OperationType::CONVOLUTION_2D, HW(1, 1), attr->strides,
        Default1x1Workgroup(dst_depth, ctx.gpu_info->IsAdreno()),
        OHWI(shape.o, static_cast<int32_t>(in[1]),
             static_cast<int32_t>(in[2]), static_cast<int32_t>(in[3])));
    code.source_code = std::move(source);
    code.input = IoMode::DECLARE_ONLY;
    code.output = output;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

// If IsAMD() holds, the result is 1. Otherwise the first of 4 and 2 that divides the width is
// used: 12 gives 4, 6 gives 2 and 7 gives 1. When IsMali() holds and precision loss is not
// allowed, only 2 is tried, so 12 gives 2.
int SelectMultiplier(int32_t width, const NodeShader::GenerationContext& ctx) {
  if (ctx.gpu_info->IsAMD()) return 1;
  std::vector<int> candidates = {4, 2};
  if (!ctx.compiler_options.allow_precision_loss && ctx.gpu_info->IsMali()) {
    candidates = {2};
  }
  for (int candidate : candidates) {
    if (width % candidate == 0) return candidate;
  }
  return 1;
}

std::unique_ptr<NodeShader> NewConvolutionNodeShader() {
  return std::make_unique<Convolution>();
}

std::unique_ptr<NodeShader> NewConvolution1x1NodeShader() {
  return std::make_unique<Convolution1x1>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
