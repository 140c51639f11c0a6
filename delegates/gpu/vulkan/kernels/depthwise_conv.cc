/*
 * Generates the GLSL body of a depthwise convolution. Each invocation sums the kernel taps for one
 * output slice of four channels at gid.xy into value_0, then adds bias when the attributes have
 * it. GenerateCode checks that there is a single runtime input and that the attributes have the
 * right type. It builds loop parameters and a read-only weights object repacked to PIOHW4, and
 * picks one of two loop shapes by kernel size. The workgroup comes from the ideal picker, except
 * on AMD, where AmdWorkgroup fitted to the device replaces it.
 */
#include "delegates/gpu/vulkan/kernels/depthwise_conv.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// On AMD: no fixed size for small inputs; 8x8 blocks while the work is at
// most four blocks per compute unit, 16 along an axis larger than 8 beyond
// that. x follows the input height and y its width, as measured.
Vec3<uint32_t> AmdWorkgroup(const GpuInfo& gpu_info, int64_t h, int64_t w,
                            int64_t c) {
  if (h < 8 || w < 8) return Vec3<uint32_t>(0, 0, 0);
  // Counts 8x8 tiles times four-channel slices, rounding each up: h = w = 20 and c = 6 give 3 * 3
  // * 2 = 18.
  const int64_t work = ((h + 7) / 8) * ((w + 7) / 8) * ((c + 3) / 4);
  const AMDInfo& amd = gpu_info.amd_info;
  const int64_t units = int64_t{amd.shader_engines} *
                        amd.shader_arrays_per_engine *
                        amd.compute_units_per_shader_array;
  // With 8 compute units, work of up to 32 keeps 8x8x1; h = w = 64 and c = 64 give 8 * 8 * 16 =
  // 1024, which falls through to 16x16x1.
  if (work <= 4 * units) return Vec3<uint32_t>(8, 8, 1);
  // h and w are at least 8 here, so a side of exactly 8 stays 8 and any longer side gets 16.
  return Vec3<uint32_t>(h >= 9 ? 16 : 8, w >= 9 ? 16 : 8, 1);
}

class DepthwiseConvolution : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    if (ctx.input_shapes.size() != 1) {
      return absl::UnimplementedError(
          "DepthWise Convolution does not support more than 1 runtime tensor");
    }
    const auto* attr =
        std::any_cast<DepthwiseConvolution2DAttributes>(&ctx.op_attr);
    if (attr == nullptr) return AttributesOfAnotherType(ctx.op_type);

    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    const OHWI& shape = attr->weights.shape;
    const int32_t kernel_size = shape.h * shape.w;
    const auto in_h = static_cast<int32_t>(in[1]);
    const auto in_w = static_cast<int32_t>(in[2]);
    std::vector<Variable> parameters =
        KernelLoopParameters(*attr, in_h, in_w, shape.o);
    std::vector<std::pair<std::string, Object>> objects = {
        {"weights", MakeReadonlyObject(ConvertToPIOHW4(attr->weights))}};

    std::string source;
    // Up to 9 taps loop over a precomputed offsets list, while larger kernels walk ky and kx and
    // derive each coordinate from dilation and padding; both keep i as the tap index, but the
    // second form opens two loops instead of one.
    if (kernel_size <= 9) {
      source =
          "\n        int offsets_count = $offsets_count$;\n"
          "        int src_layer_offset = (gid.z % $channel_multiplier$) * 4;\n"
          "        int filter_offset = gid.z * $src_depth$ * offsets_count * 4;\n"
          "        for (int i = 0; i < offsets_count; ++i) {\n"
          "          ivec2 coord = gid.xy * $stride$ + $offsets[i]$;";
    } else {
      source =
          "\n        int offsets_count = $kernel_w$ * $kernel_h$;\n"
          "        int src_layer_offset = (gid.z % $channel_multiplier$) * 4;\n"
          "        int filter_offset = gid.z * $src_depth$ * offsets_count * 4;\n"
          "        int i = 0;\n"
          "        for (int ky = 0; ky < $kernel_h$; ky++) {\n"
          "          for (int kx = 0; kx < $kernel_w$; kx++, i++) {\n"
          "            ivec2 coord = gid.xy * $stride$ + ivec2(kx * "
          "$dilation_w$ - $padding_w$, ky * $dilation_h$ - $padding_h$);";
    }
    // Without padding the bounds test is left out of the text; with padding, taps that fall
    // outside the input are skipped, not read.
    if (HasPadding(attr->padding.prepended, attr->padding.appended)) {
      source.append(
          "\n        if (coord.x < 0 || coord.y < 0 ||\n"
          "            coord.x >= $input_data_0_w$ || coord.y >= "
          "$input_data_0_h$) {\n"
          "          continue;\n"
          "        }");
    }
    // Output slice gid.z reads input slice gid.z / multiplier and spreads its lanes. For example,
    // multiplier 2 and gid.z = 3 read slice 1 with offset 4 and lanes 4/2..7/2 = 2, 2, 3, 3. The
    // weights hold one vec4 per tap per output slice, so a 3x3 kernel with gid.z = 2 and i = 4
    // reads entry 22.
    source.append(
        "\n        int src_layer = gid.z / $channel_multiplier$;\n"
        "        vec4 input_ = $input_data_0[coord.x, coord.y, src_layer]$;\n"
        "        vec4 input_shifted = vec4(\n"
        "          input_[(src_layer_offset + 0) / $channel_multiplier$],\n"
        "          input_[(src_layer_offset + 1) / $channel_multiplier$],\n"
        "          input_[(src_layer_offset + 2) / $channel_multiplier$],\n"
        "          input_[(src_layer_offset + 3) / $channel_multiplier$]\n"
        "        );\n"
        "        int filter_offset = gid.z * offsets_count + i;\n"
        "        value_0 += input_shifted * $weights[filter_offset]$;\n"
        "      }\n");
    // Closes the ky loop, which only the large-kernel form opened; the shared text above closes
    // just one loop.
    if (kernel_size > 9) source.append("\n      }\n");
    if (!attr->bias.data.empty()) {
      source.append("value_0 += $bias[gid.z]$;\n");
      AppendBias(attr->bias, &objects);
    }

    Vec3<uint32_t> workgroup = GetIdealWorkgroupIfPossible(
        *ctx.gpu_info, OperationType::DEPTHWISE_CONVOLUTION,
        HW(shape.h, shape.w), attr->strides,
        OHWI(shape.o, in_h, in_w, static_cast<int32_t>(in[3])));
    // On AMD the picker's result is dropped; for inputs under 8 on a side AmdWorkgroup yields
    // zeros, and FitWorkgroupToDevice receives them.
    if (ctx.gpu_info->IsAMD()) {
      workgroup = FitWorkgroupToDevice(
          *ctx.gpu_info, AmdWorkgroup(*ctx.gpu_info, in[1], in[2], in[3]));
    }

    GeneratedCode code;
    code.parameters = std::move(parameters);
    code.objects = std::move(objects);
    code.workload = Vec3<uint32_t>(0, 0, 0);
    code.workgroup = workgroup;
    code.source_code = std::move(source);
    // The input is only declared because the body reads it at coord for each tap, not at the
    // invocation's own position.
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewDepthwiseConvolutionNodeShader() {
  return std::make_unique<DepthwiseConvolution>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
