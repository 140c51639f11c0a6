#ifndef GPU_VULKAN_VULKAN_SUBMIT_INFO_H_
#define GPU_VULKAN_VULKAN_SUBMIT_INFO_H_

#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/status/status.h"
#include "absl/types/span.h"
#include "compat/source_location.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_semaphore.h"

namespace orvanta {

// One queue submission under construction: command buffers that run after
// the timeline waits and binary waits, then signal the binary semaphores and
// one timeline value. Not thread-safe.
class VulkanSubmitInfo {
 public:
  explicit VulkanSubmitInfo(
      absl::Span<const VulkanTimelineSemaphoreState> timeline_waits = {});

  void AddCommandBuffer(vk::CommandBuffer command_buffer);
  // Sets the timeline value to signal; later values replace earlier ones, so
  // each must be above the last and on the same semaphore.
  absl::Status UpdateTimelineSemaphoreSignalState(
      const VulkanTimelineSemaphoreState& state);
  void AddBinarySemaphoreWaits(absl::Span<const vk::Semaphore> semaphores);
  void AddBinarySemaphoreSignals(absl::Span<const vk::Semaphore> semaphores);
  bool HasBinarySemaphoreOperations() const;

  // Submits everything in one vkQueueSubmit. The caller holds `queue`
  // (VulkanContext::WithQueue). FAILED_PRECONDITION without a signal state.
  absl::Status Submit(
      const VulkanContext& context, vk::Queue queue,
      absl::SourceLocation location = absl::SourceLocation::current()) const;

 private:
  absl::InlinedVector<VulkanTimelineSemaphoreState, 8> timeline_waits_;
  absl::InlinedVector<vk::Semaphore, 1> binary_waits_;
  absl::InlinedVector<vk::Semaphore, 1> binary_signals_;
  std::vector<vk::CommandBuffer> command_buffers_;
  // `semaphore` is null until set.
  VulkanTimelineSemaphoreState signal_;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_SUBMIT_INFO_H_
