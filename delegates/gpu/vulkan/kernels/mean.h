#ifndef DELEGATES_GPU_VULKAN_KERNELS_MEAN_H_
#define DELEGATES_GPU_VULKAN_KERNELS_MEAN_H_

#include <memory>

#include "compat/tflite/gpu/gpu_info.h"
#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The average over the channels (into one channel) or over height and
// width (into 1x1).
std::unique_ptr<NodeShader> NewMeanNodeShader();

// The variants, each filling `code` for input 0 of `ctx`. Exposed so that
// a variant can be run on a device that would not select it. The subgroup
// variant sizes its work group by `ctx.gpu_info` (the trivial mean without
// one).
void GenerateTrivialChannelMean(const GenerationContext& ctx,
                                GeneratedCode* code);
void GenerateSubgroupBasedMean(const GenerationContext& ctx,
                               GeneratedCode* code);
void GenerateTiledMean(const GenerationContext& ctx, GeneratedCode* code);
void GenerateTrivialMean(const GenerationContext& ctx, GeneratedCode* code);

// Vulkan 1.1 or later with subgroup arithmetic on subgroups of 32 or more.
bool UseSubgroupBasedImpl(const GpuInfo& gpu_info);

// A 64 x 64 plane of whole slices whose tile sums fit the shared memory.
bool UseTiledImpl(const GenerationContext& ctx);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_MEAN_H_
