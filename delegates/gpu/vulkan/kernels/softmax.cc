/*
 * Generates a softmax over channels at each pixel, in one of two forms. A one-pixel tensor uses
 * 32-invocation workgroups that split the slices and reduce first the maximum, then the sum,
 * through eight shared vec4s; each invocation then writes one slice. Any other shape runs one
 * invocation per pixel, which loops over all slices three times. Both forms subtract the maximum
 * before exp and mask the padding lanes of the last slice.
 */
#include "delegates/gpu/vulkan/kernels/softmax.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::sorvane::Axis;
using ::sorvane::SoftmaxAttributes;

// Lane i is 1 for the real channels of the last slice.
Vec4<float> ChannelMask(int64_t channels) {
  // With 10 channels the last slice holds 2 real lanes, giving mask (1, 1, 0, 0). With 8 channels
  // the last slice is full and the mask is all ones.
  const int64_t real = channels % 4 == 0 ? 4 : channels % 4;
  return Vec4<float>(real > 0 ? 1.0f : 0.0f, real > 1 ? 1.0f : 0.0f,
                     real > 2 ? 1.0f : 0.0f, real > 3 ? 1.0f : 0.0f);
}

// The lanes outside the mask are never computed with: a selection replaces
// them (by lane x for the maximum and the sum, whose terms the mask then
// drops) so that whatever they hold, NaN included, cannot leak in, and the
// stored result has 0 there.
constexpr char kPerPixel[] = R"(
  highp vec4 kOnes = vec4(1.0);
  highp float sum = 0.0;
  highp float maximum = $input_data_0[gid.x, gid.y, 0]$.x;
  for (int d = 0; d < $src_depth$; ++d) {
    highp vec4 mask_a = d == $src_depth$ - 1 ? $mask$ : kOnes;
    highp vec4 src = $input_data_0[gid.x, gid.y, d]$;
    src = mix(vec4(src.x), src, greaterThan(mask_a, vec4(0.0)));
    maximum = max(maximum, src.x);
    maximum = max(maximum, src.y);
    maximum = max(maximum, src.z);
    maximum = max(maximum, src.w);
  }
  for (int d = 0; d < $src_depth$; ++d) {
    highp vec4 mask_temp = d == $src_depth$ - 1 ? $mask$ : kOnes;
    highp vec4 src = $input_data_0[gid.x, gid.y, d]$;
    src = mix(vec4(src.x), src, greaterThan(mask_temp, vec4(0.0)));
    sum += dot(mask_temp, exp(src - vec4(maximum)));
  }
  for (int d = 0; d < $src_depth$; ++d) {
    highp vec4 mask_temp = d == $src_depth$ - 1 ? $mask$ : kOnes;
    highp vec4 src = $input_data_0[gid.x, gid.y, d]$ - vec4(maximum);
    highp vec4 temp_sum = mix(vec4(0.0), exp(src) / sum,
                              greaterThan(mask_temp, vec4(0.0)));
    $output_data_0[gid.x, gid.y, d] = temp_sum$;
  }
)";

// Invocation tid covers slices tid, tid+32 and so on, so every workgroup repeats the full
// reduction for any depth. partial_sum's 8 vec4s hold 32 floats, one per invocation at
// [tid/4][tid%4]. Invocation 0 folds them into [0][0], and every invocation reads that value after
// a barrier. The barrier before the sums are stored keeps the maximum from being overwritten
// before all have read it. Invocations past the last slice join every barrier but write nothing.
constexpr char kOnePixel[] = R"(
  highp vec4 kOnes = vec4(1.0);
  int tid = int(gl_LocalInvocationID.x);
  highp vec4 maxx4 = $input_data_0[0, 0, 0]$;
  maxx4.y = maxx4.x;
  maxx4.z = maxx4.x;
  maxx4.w = maxx4.x;
  for (int s = tid; s < $depth$; s += 32) {
    highp vec4 mask_a = s == $depth$ - 1 ? $mask$ : kOnes;
    highp vec4 src = $input_data_0[0, 0, s]$;
    src = mix(vec4(src.x), src, greaterThan(mask_a, vec4(0.0)));
    maxx4 = max(maxx4, src);
  }
  highp float maximum = max(maxx4.x, maxx4.y);
  maximum = max(maximum, maxx4.z);
  maximum = max(maximum, maxx4.w);
  partial_sum[tid / 4][tid % 4] = maximum;

  memoryBarrierShared();
  barrier();

  if (tid == 0) {
    maxx4 = max(partial_sum[0], partial_sum[1]);
    maxx4 = max(maxx4, partial_sum[2]);
    maxx4 = max(maxx4, partial_sum[3]);
    maxx4 = max(maxx4, partial_sum[4]);
    maxx4 = max(maxx4, partial_sum[5]);
    maxx4 = max(maxx4, partial_sum[6]);
    maxx4 = max(maxx4, partial_sum[7]);
    maximum = max(maxx4.x, maxx4.y);
    maximum = max(maximum, maxx4.z);
    maximum = max(maximum, maxx4.w);
    partial_sum[0][0] = maximum;
  }

  memoryBarrierShared();
  barrier();

  maximum = partial_sum[0][0];

  highp float sum = 0.0;
  for (int s = tid; s < $depth$; s += 32) {
    highp vec4 mask_temp = s == $depth$ - 1 ? $mask$ : kOnes;
    highp vec4 src = $input_data_0[0, 0, s]$;
    src = mix(vec4(src.x), src, greaterThan(mask_temp, vec4(0.0)));
    sum += dot(mask_temp, exp(src - vec4(maximum)));
  }

  memoryBarrierShared();
  barrier();

  partial_sum[tid / 4][tid % 4] = sum;

  memoryBarrierShared();
  barrier();

  if (tid == 0) {
    sum = dot(kOnes, partial_sum[0]);
    sum += dot(kOnes, partial_sum[1]);
    sum += dot(kOnes, partial_sum[2]);
    sum += dot(kOnes, partial_sum[3]);
    sum += dot(kOnes, partial_sum[4]);
    sum += dot(kOnes, partial_sum[5]);
    sum += dot(kOnes, partial_sum[6]);
    sum += dot(kOnes, partial_sum[7]);
    partial_sum[0][0] = 1.0 / sum;
  }

  memoryBarrierShared();
  barrier();

  sum = partial_sum[0][0];

  int dst_s = int(gl_GlobalInvocationID.x);
  if (dst_s < $depth$) {
    highp vec4 mask_temp = dst_s == $depth$ - 1 ? $mask$ : kOnes;
    highp vec4 src = $input_data_0[0, 0, dst_s]$ - vec4(maximum);
    highp vec4 temp = mix(vec4(0.0), exp(src) * sum,
                          greaterThan(mask_temp, vec4(0.0)));
    $output_data_0[0, 0, dst_s] = temp$;
  }
)";

class Softmax : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    // The shapes must be identical, batch included. Empty shape lists fail before any indexing.
    if (ctx.input_shapes.empty() || ctx.output_shapes.empty() ||
        ctx.input_shapes[0] != ctx.output_shapes[0]) {
      return absl::InvalidArgumentError(
          "Input and output shapes do not match.");
    }
    const auto* attr = std::any_cast<SoftmaxAttributes>(&ctx.op_attr);
    // A missing payload gets the same Unimplemented status as a non-channel axis.
    if (attr == nullptr || attr->axis != Axis::CHANNELS) {
      return absl::UnimplementedError(
          "Softmax is only supported for channels axis.");
    }
    const std::array<int64_t, 4>& out = ctx.output_shapes[0];
    // Channels are rounded up to whole slices: 10 channels make 3 slices.
    const int32_t slices = static_cast<int32_t>((out[3] + 3) / 4);
    GeneratedCode code;
    // For the one-pixel case, the workload is one invocation per slice and the workgroup size of
    // 32 matches the stride of the text's loops.
    if (out[1] == 1 && out[2] == 1) {
      code.parameters = {{"depth", slices}, {"mask", ChannelMask(out[3])}};
      code.shared_variables = {
          {"partial_sum", std::vector<Vec4<float>>(8)}};
      code.workload = Vec3<uint32_t>(slices, 1, 1);
      code.workgroup = Vec3<uint32_t>(32, 1, 1);
      code.source_code = kOnePixel;
    } else {
      code.parameters = {{"src_depth", slices},
                         {"mask", ChannelMask(out[3])}};
      // One invocation runs per pixel, with x over width and y over height. The text loops over
      // slices itself.
      code.workload = Vec3<uint32_t>(static_cast<uint32_t>(out[2]),
                                     static_cast<uint32_t>(out[1]), 1);
      code.source_code = kPerPixel;
    }
    code.input = IoMode::DECLARE_ONLY;
    // Both are declared only, because the text reads the input and writes each output slice
    // itself.
    code.output = IoMode::DECLARE_ONLY;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewSoftmaxNodeShader() {
  return std::make_unique<Softmax>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
