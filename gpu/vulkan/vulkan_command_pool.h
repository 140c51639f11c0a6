#ifndef GPU_VULKAN_VULKAN_COMMAND_POOL_H_
#define GPU_VULKAN_VULKAN_COMMAND_POOL_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "compat/source_location.h"
#include "gpu/vulkan/recycling_vulkan_handle_pool.h"
#include "gpu/vulkan/unique_vulkan_handle.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace orvanta {

// Primary command buffers of one queue family, allocated one at a time and
// recycled. Handing out and recording are not thread-safe (Vulkan pools need
// one user at a time); command buffers may be returned from any thread.
class VulkanCommandPool {
 public:
  // `flags` gain reset-command-buffer, which recycling needs.
  static absl::StatusOr<std::unique_ptr<VulkanCommandPool>> Create(
      const VulkanContext& context, uint32_t queue_family_index,
      vk::CommandPoolCreateFlags flags,
      absl::SourceLocation location = absl::SourceLocation::current());

  // A reset command buffer named after `location`; the caller begins and ends
  // it. It goes back to the pool when the handle is destroyed.
  absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> GetCommandBuffer(
      absl::SourceLocation location = absl::SourceLocation::current());

  // One new primary command buffer.
  absl::StatusOr<std::vector<vk::CommandBuffer>> AllocateCommandBuffer();

 private:
  VulkanCommandPool(const VulkanContext& context, vk::UniqueCommandPool pool);

  const VulkanContext& context_;
  vk::UniqueCommandPool pool_;
  // Destroyed first: waits for outstanding buffers and frees all of them
  // while the pool is still there.
  RecyclingVulkanHandlePool<vk::CommandBuffer> command_buffers_;
};

// One command pool per queue family, each made on first use. Not thread-safe.
class VulkanMultiCommandPool {
 public:
  VulkanMultiCommandPool(const VulkanContext& context,
                         vk::CommandPoolCreateFlags flags);

  // OUT_OF_RANGE for a family the physical device does not have.
  absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> GetCommandBuffer(
      uint32_t queue_family_index,
      absl::SourceLocation location = absl::SourceLocation::current());

 private:
  const VulkanContext& context_;
  const vk::CommandPoolCreateFlags flags_;
  // One slot per queue family; empty until used.
  std::vector<std::unique_ptr<VulkanCommandPool>> pools_;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_COMMAND_POOL_H_
