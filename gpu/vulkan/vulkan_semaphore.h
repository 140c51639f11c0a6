#ifndef GPU_VULKAN_VULKAN_SEMAPHORE_H_
#define GPU_VULKAN_VULKAN_SEMAPHORE_H_

#include <cstdint>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace orvanta {

// The moment at which a timeline semaphore reaches `value`. Plain data.
struct VulkanTimelineSemaphoreState {
  vk::Semaphore semaphore;
  uint64_t value = 0;
};

// Block the calling thread until one (Any) or all (All) of the states are
// reached: true when they are, false when `timeout` passes first (a zero
// timeout polls). A device error other than a timeout is returned.
absl::StatusOr<bool> VulkanWaitAnySemaphore(
    const VulkanContext& context,
    absl::Span<const VulkanTimelineSemaphoreState> states,
    absl::Duration timeout);
absl::StatusOr<bool> VulkanWaitAllSemaphores(
    const VulkanContext& context,
    absl::Span<const VulkanTimelineSemaphoreState> states,
    absl::Duration timeout);

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_SEMAPHORE_H_
