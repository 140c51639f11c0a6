/*
 * Generates shaders for a mean over channels or over height and width. GenerateCode accepts
 * exactly those two axis sets, checks the shapes for each, and sends a channel mean to a per-pixel
 * loop. A spatial mean goes to a subgroup reduction when the device supports one, else to a fixed
 * tiled reduction for 64 x 64 planes, else to a loop that sums the whole plane per slice. The
 * subgroup and tiled variants run one work group per slice and combine partial sums through shared
 * memory after a barrier. A single invocation then stores the result.
 */
#include "delegates/gpu/vulkan/kernels/mean.h"

#include <algorithm>
#include <any>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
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
using ::sorvane::MeanAttributes;

// Rounds up to whole four-channel slices: 5 channels give 2.
int32_t Slices(int64_t channels) {
  return static_cast<int32_t>((channels + 3) / 4);
}

// The tiled variant's tiles and their shared sums: one 8 x 8 work group of
// 8 x 8 tiles covers a 64 x 64 slice.
constexpr int kTile = 8;
constexpr int kTiledPlane = 64;
// 8 x 8 = 64 shared vec4 entries, one per tile.
constexpr int kTileSums = (kTiledPlane / kTile) * (kTiledPlane / kTile);

class Mean : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr = std::any_cast<MeanAttributes>(&ctx.op_attr);
    // Attributes of another type get the same error as unsupported axes.
    if (attr == nullptr) {
      return absl::InvalidArgumentError(
          "Mean calculation is supported only for channels, or for height "
          "and width.");
    }
    // Only the exact set {CHANNELS} qualifies; a set that adds any other axis falls through to the
    // check below and is refused.
    if (attr->dims == std::set<Axis>{Axis::CHANNELS}) {
      // The output keeps height and width and has one channel, for example 7x7x6 in gives 7x7x1
      // out.
      if (ctx.input_shapes.size() != 1 || ctx.output_shapes.size() != 1 ||
          ctx.output_shapes[0][3] != 1 ||
          ctx.output_shapes[0][1] != ctx.input_shapes[0][1] ||
          ctx.output_shapes[0][2] != ctx.input_shapes[0][2]) {
        return absl::InvalidArgumentError(
            "For channelwise mean, output must have same size but channel "
            "1.");
      }
      GenerateTrivialChannelMean(ctx, generated_code);
      return absl::OkStatus();
    }
    if (attr->dims != std::set<Axis>{Axis::HEIGHT, Axis::WIDTH}) {
      return absl::InvalidArgumentError(
          "Mean calculation is supported only for channels, or for height "
          "and width.");
    }
    // A spatial mean needs a 1x1 output with the input's channels, for example 64x64x32 in and
    // 1x1x32 out.
    if (ctx.input_shapes.size() != 1 || ctx.output_shapes.size() != 1 ||
        ctx.output_shapes[0][1] != 1 || ctx.output_shapes[0][2] != 1 ||
        ctx.output_shapes[0][3] != ctx.input_shapes[0][3]) {
      return absl::InvalidArgumentError(
          "Mean calculation is supported for one input and one 1x1 output "
          "with the same channel count.");
    }
    // Order matters here. The subgroup path is tried first and needs gpu_info, while the tiled
    // path copes with a missing gpu_info by skipping its shared-memory check.
    if (ctx.gpu_info != nullptr && UseSubgroupBasedImpl(*ctx.gpu_info)) {
      GenerateSubgroupBasedMean(ctx, generated_code);
    } else if (UseTiledImpl(ctx)) {
      GenerateTiledMean(ctx, generated_code);
    } else {
      GenerateTrivialMean(ctx, generated_code);
    }
    return absl::OkStatus();
  }
};

}  // namespace

// The version test accepts a major above 1 or any nonzero minor, so a 1.0 device is refused.
// Subgroups of fewer than 32 lanes, or without arithmetic support, are refused too.
bool UseSubgroupBasedImpl(const GpuInfo& gpu_info) {
  return gpu_info.IsApiVulkan() &&
         (gpu_info.vulkan_info.api_version_major > 1 ||
          gpu_info.vulkan_info.api_version_minor != 0) &&
         gpu_info.vulkan_info.subgroup_size >= 32 &&
         gpu_info.vulkan_info.supports_subgroup_arithmetic;
}

// Accepts only 64 x 64 planes whose channel count is a multiple of 4 and whose 64 * C is below
// 8193. So C = 128 (8192) passes and C = 132 (8448) fails.
bool UseTiledImpl(const GenerationContext& ctx) {
  const std::array<int64_t, 4>& in = ctx.input_shapes[0];
  // The template's work group covers exactly 8 x 8 tiles of 8 x 8: any
  // other plane would read outside the input or alias tile sums.
  if (in[1] != kTiledPlane || in[2] != kTiledPlane || in[3] % 4 != 0 ||
      (in[1] / kTile) * (in[2] / kTile) * in[3] >= 8193) {
    return false;
  }
  // The 64 tile sums of 16 bytes each need 1024 bytes of shared memory. A limit of 0, or no
  // gpu_info, is treated as no limit.
  const int shared_limit =
      ctx.gpu_info == nullptr
          ? 0
          : ctx.gpu_info->vulkan_info.max_compute_shared_memory_size;
  return shared_limit == 0 ||
         kTileSums * static_cast<int>(4 * sizeof(float)) <= shared_limit;
}

// Each invocation sums all slices at its own pixel. With 6 channels src_depth is 2, so slice 0 is
// added whole and in slice 1 only lanes below 6 - 4 = 2 are kept. The sum is divided by 6, its
// four lanes are folded into value_0.x, and the other lanes are set to 0.
void GenerateTrivialChannelMean(const GenerationContext& ctx,
                                GeneratedCode* code) {
  const int64_t channels = ctx.input_shapes[0][3];
  GeneratedCode generated;
  generated.parameters = {{"src_depth", Slices(channels)},
                          {"src_channels", static_cast<int32_t>(channels)}};
  // Only the real lanes of the last slice count: its padding lanes may hold
  // anything, NaN included, and a selection drops it.
  generated.source_code =
      "\n    highp vec4 sum = vec4(0.0);\n"
      "    for (int d = 0; d < $src_depth$ - 1; ++d) {\n"
      "      sum += $input_data_0[gid.x, gid.y, d]$;\n"
      "    }\n"
      "    int last_slice = $src_depth$ - 1;\n"
      "    highp vec4 last = $input_data_0[gid.x, gid.y, last_slice]$;\n"
      "    sum += mix(vec4(0.0), last, lessThan(ivec4(0, 1, 2, 3), "
      "ivec4($src_channels$ - 4 * ($src_depth$ - 1))));\n"
      "    sum /= float($src_channels$);\n"
      "    value_0 = vec4(sum.x + sum.y + sum.z + sum.w, 0, 0, 0);\n  ";
  generated.input = IoMode::DECLARE_ONLY;
  generated.output = IoMode::AUTO;
  *code = std::move(generated);
}

// Each invocation adds every pixel of slice gid.z, with x running over width and y over height,
// then divides by width times height. The work group is fixed at (1, 1, 4).
void GenerateTrivialMean(const GenerationContext& ctx, GeneratedCode* code) {
  const std::array<int64_t, 4>& in = ctx.input_shapes[0];
  GeneratedCode generated;
  generated.parameters = {{"input_data_0_h", static_cast<int32_t>(in[1])},
                          {"input_data_0_w", static_cast<int32_t>(in[2])}};
  generated.source_code =
      "\n    highp vec4 sum = vec4(0.0);\n"
      "    highp float size = float($input_data_0_w$ * $input_data_0_h$);\n"
      "    for (int w = 0; w < $input_data_0_w$; w++) {\n"
      "      for (int h = 0; h < $input_data_0_h$; h++) {\n"
      "        sum += $input_data_0[w, h, gid.z]$;\n"
      "      }\n"
      "    }\n"
      "    value_0 = sum / size;\n  ";
  generated.workgroup = Vec3<uint32_t>(1, 1, 4);
  generated.input = IoMode::DECLARE_ONLY;
  generated.output = IoMode::AUTO;
  *code = std::move(generated);
}

void GenerateSubgroupBasedMean(const GenerationContext& ctx,
                               GeneratedCode* code) {
  // Falls back to the plain loop when gpu_info is missing, since every size below comes from it.
  if (ctx.gpu_info == nullptr) {
    GenerateTrivialMean(ctx, code);
    return;
  }
  const std::array<int64_t, 4>& in = ctx.input_shapes[0];
  const uint32_t height = static_cast<uint32_t>(in[1]);
  const uint32_t width = static_cast<uint32_t>(in[2]);
  const GpuInfo& gpu_info = *ctx.gpu_info;
  // A reported subgroup size of 0 is treated as 1 so that the square root and divisions below
  // never see zero.
  const uint32_t subgroup = std::max(1u, gpu_info.vulkan_info.subgroup_size);
  // The shared array holds one entry per subgroup, for the smallest
  // subgroup the device may run.
  uint32_t smallest = subgroup;
  for (int size : gpu_info.supported_subgroup_sizes) {
    if (size > 0) smallest = std::min(smallest, static_cast<uint32_t>(size));
  }
  const uint32_t max_x =
      static_cast<uint32_t>(std::max(1, gpu_info.GetMaxWorkGroupSizeForX()));
  const uint32_t max_y =
      static_cast<uint32_t>(std::max(1, gpu_info.GetMaxWorkGroupSizeForY()));
  // Capped at the subgroup size squared as well as the device total; with subgroup 32 and a device
  // total of 1024, up to 1024 invocations are allowed.
  const uint32_t max_total =
      std::min(subgroup * subgroup,
               static_cast<uint32_t>(
                   std::max(1, gpu_info.GetMaxWorkGroupTotalSize())));
  uint32_t x;
  uint32_t y;
  // A plane that fits gets one pixel per invocation, so 7 x 7 gives a 7 x 7 group. Otherwise x is
  // the square root of the cap and y takes the rest. For 64 x 64 against 1024 that gives x = 32
  // and y = 32 when the per-axis limits allow, each invocation then covering 2 x 2 pixels.
  if (height <= max_y && width <= max_x && width * height <= max_total) {
    x = width;
    y = height;
  } else {
    x = std::min({static_cast<uint32_t>(std::sqrt(
                      static_cast<double>(max_total))),
                  max_x, width});
    y = std::min({max_total / x, max_y, height});
  }
  GeneratedCode generated;
  generated.parameters = {{"input_data_0_h", static_cast<int32_t>(in[1])},
                          {"input_data_0_w", static_cast<int32_t>(in[2])},
                          {"output_data_0_h", int32_t{1}},
                          {"output_data_0_w", int32_t{1}}};
  // One entry per subgroup at the smallest subgroup size, since smaller subgroups mean more of
  // them. With subgroup 32, 49 invocations give 2 entries and 1024 give 32.
  const uint32_t entries = std::max(1u, (x * y + smallest - 1) / smallest);
  generated.shared_variables = {
      {"subgroup_sums", std::vector<Vec4<float>>(entries)}};
  // The workload equals the work group in x and y, so each slice is one work group. The
  // gl_GlobalInvocationID.x and y used by the shader are therefore also the local positions.
  generated.workload = Vec3<uint32_t>(x, y, Slices(in[3]));
  generated.workgroup = Vec3<uint32_t>(x, y, 1);
  // The first subgroup adds every subgroup's total, however many
  // subgroups the work group has.
  generated.source_code =
      "\n"
      "  // Round columns and rows per invocation up, to ensure that we read "
      "the\n"
      "  // entire input.\n"
      "  const uint columns_per_invocation =\n"
      "      ($input_data_0_w$ + (gl_WorkGroupSize.x - "
      "1))/gl_WorkGroupSize.x;\n"
      "  const uint rows_per_invocation =\n"
      "      ($input_data_0_h$ + (gl_WorkGroupSize.y - "
      "1))/gl_WorkGroupSize.y;\n"
      "  const uint first_row = gl_GlobalInvocationID.y*rows_per_invocation;\n"
      "  const uint first_col = "
      "gl_GlobalInvocationID.x*columns_per_invocation;\n"
      "  const uint last_row_exclusive =\n"
      "      min(first_row+rows_per_invocation, $input_data_0_h$);\n"
      "  const uint last_column_exclusive =\n"
      "      min(first_col+columns_per_invocation, $input_data_0_w$);\n"
      "  vec4 value = vec4(0);\n"
      "  for (uint h = first_row; h < last_row_exclusive; ++h) {\n"
      "    for (uint w = first_col; w < last_column_exclusive; ++w) {\n"
      "      value += $input_data_0[w, h, gid.z]$;\n"
      "    }\n"
      "  }\n"
      "  highp vec4 subgroup_sum = subgroupAdd(value);\n"
      "  if(subgroupElect()) {\n"
      "    subgroup_sums[gl_SubgroupID] = subgroup_sum;\n"
      "  }\n"
      "\n"
      "  memoryBarrierShared();\n"
      "  barrier();\n"
      "  // Do the final reduction in the first subgroup.\n"
      "  if(gl_SubgroupID == 0) {\n"
      "    highp vec4 subtotal = vec4(0);\n"
      "    for (uint i = gl_SubgroupInvocationID; i < gl_NumSubgroups; "
      "i += gl_SubgroupSize) {\n"
      "      subtotal += subgroup_sums[i];\n"
      "    }\n"
      "    highp vec4 grand_total = subgroupAdd(subtotal);\n"
      "    if(subgroupElect()) {\n"
      "      highp vec4 result = grand_total / $input_data_0_w$ / "
      "$input_data_0_h$;\n"
      "      $output_data_0[0, 0, gid.z] = result$;\n"
      "    }\n"
      "  }\n"
      "  ";
  generated.input = IoMode::DECLARE_ONLY;
  generated.output = IoMode::DECLARE_ONLY;
  *code = std::move(generated);
}

void GenerateTiledMean(const GenerationContext& ctx, GeneratedCode* code) {
  const std::array<int64_t, 4>& in = ctx.input_shapes[0];
  GeneratedCode generated;
  generated.parameters = {{"input_data_0_h", static_cast<int32_t>(in[1])},
                          {"input_data_0_w", static_cast<int32_t>(in[2])},
                          {"tile_size_h", static_cast<uint32_t>(kTile)},
                          {"tile_size_w", static_cast<uint32_t>(kTile)}};
  // One work group per slice: its tile sums need no slice term.
  generated.shared_variables = {
      {"tile_sum", std::vector<Vec4<float>>(kTileSums)}};
  // gid.x and gid.y each run 0 to 7 within the slice and pick the tile directly. For example, tile
  // (3, 2) sums x 24 to 31 and y 16 to 23, and stores at 8 * 2 + 3 = 19.
  generated.workload = Vec3<uint32_t>(kTile, kTile, Slices(in[3]));
  generated.workgroup = Vec3<uint32_t>(kTile, kTile, 1);
  // After the barrier only invocation (0, 0) adds the 64 tile sums and divides by 64 * 64 = 4096.
  generated.source_code =
      "\n"
      "  ivec2 tile_size = ivec2($tile_size_w$, $tile_size_h$);\n"
      "  ivec2 num_tiles = ivec2($input_data_0_w$, $input_data_0_h$) / "
      "tile_size;\n"
      "\n"
      "  highp vec4 partial_sum = vec4(0.0);\n"
      "  for (int x = gid.x * tile_size.x; x < (gid.x + 1) * tile_size.x; "
      "++x) {\n"
      "    for (int y = gid.y * tile_size.y; y < (gid.y + 1) * tile_size.y; "
      "++y) {\n"
      "      partial_sum += $input_data_0[x, y, gid.z]$;\n"
      "    }\n"
      "  }\n"
      "  $tile_sum$[num_tiles.x * gid.y + gid.x] = partial_sum;\n"
      "\n"
      "  memoryBarrierShared(); barrier();\n"
      "\n"
      "  if (gid.x == 0 && gid.y == 0) {\n"
      "    highp vec4 sum = vec4(0.0);\n"
      "    for (int i = 0; i < num_tiles.x * num_tiles.y; ++i) {\n"
      "      sum += $tile_sum$[i];\n"
      "    }\n"
      "    highp vec4 mean = sum / float($input_data_0_w$ * "
      "$input_data_0_h$);\n"
      "    $output_data_0[0, 0, gid.z] = mean$;\n"
      "  }\n";
  generated.input = IoMode::DECLARE_ONLY;
  generated.output = IoMode::DECLARE_ONLY;
  *code = std::move(generated);
}

std::unique_ptr<NodeShader> NewMeanNodeShader() {
  return std::make_unique<Mean>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
