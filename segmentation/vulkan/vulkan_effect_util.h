#ifndef SEGMENTATION_VULKAN_VULKAN_EFFECT_UTIL_H_
#define SEGMENTATION_VULKAN_VULKAN_EFFECT_UTIL_H_

// What the Vulkan mask effects share: their resource pools and dispatch
// grids.

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"

namespace hobrim_vandrix {

// Frames of one effect in flight at most.
inline constexpr int kEffectResourceHolders = 30;

// Work groups of `group_size` covering `size` invocations.
inline uint32_t WorkGroupCount(uint32_t size, uint32_t group_size) {
  return (size + group_size - 1) / group_size;
}

// OK when the context's device can use r8 storage images in compute
// shaders (the core feature shaderStorageImageExtendedFormats), which the
// mask effects write; otherwise FailedPrecondition naming the feature.
absl::Status CheckR8StorageImages(const orvanta::VulkanContext& context);

// Submits the runner's open batch, then destroys `pool`, which waits until
// the effect's work is done. For a calculator's Close and destructor.
void ReleaseEffectPool(orvanta::VulkanService* service,
                       std::unique_ptr<orvanta::VulkanTaskResourcePool>& pool);

}  // namespace hobrim_vandrix

#endif  // SEGMENTATION_VULKAN_VULKAN_EFFECT_UTIL_H_
