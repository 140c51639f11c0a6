/*
 * Creates Vulkan command pools and hands out single primary command buffers from them, reusing
 * returned buffers through a RecyclingVulkanHandlePool. VulkanCommandPool::Create builds the pool
 * with per-buffer reset enabled. The recycler calls AllocateCommandBuffer when it has no spare
 * buffer, and it frees buffers back into pool_ when it drops them. GetCommandBuffer resets and
 * names each buffer before handing it out. VulkanMultiCommandPool keeps one such pool per queue
 * family of the physical device and creates each pool on the first request for its family.
 */
#include "gpu/vulkan/vulkan_command_pool.h"

#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "gpu/vulkan/vulkan_debug_name.h"
#include "gpu/vulkan/vulkan_status.h"
#include "util/task/status_macros.h"

namespace orvanta {

// Reset-command-buffer is always ORed into the caller's flags, since GetCommandBuffer resets
// single buffers when they are reused. A failed creation returns the mapped Vulkan error tagged
// with `location`.
absl::StatusOr<std::unique_ptr<VulkanCommandPool>> VulkanCommandPool::Create(
    const VulkanContext& context, uint32_t queue_family_index,
    vk::CommandPoolCreateFlags flags, absl::SourceLocation location) {
  auto pool = context.GetDevice().createCommandPoolUnique(
      vk::CommandPoolCreateInfo(
          flags | vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
          queue_family_index),
      nullptr, context.GetDispatch());
  if (pool.result != vk::Result::eSuccess) {
    return StatusFromVulkan(pool.result, location);
  }
  return std::unique_ptr<VulkanCommandPool>(
      new VulkanCommandPool(context, std::move(pool.value)));
}

VulkanCommandPool::VulkanCommandPool(const VulkanContext& context,
                                     vk::UniqueCommandPool pool)
    : context_(context),
      pool_(std::move(pool)),
      command_buffers_(
          [this] { return AllocateCommandBuffer(); },
          [this](std::vector<vk::CommandBuffer> command_buffers) {
            // An empty batch skips the free, so no Vulkan call is made with nothing to free.
            if (command_buffers.empty()) return;
            context_.GetDevice().freeCommandBuffers(*pool_, command_buffers,
                                                    context_.GetDispatch());
          }) {}

absl::StatusOr<std::vector<vk::CommandBuffer>>
VulkanCommandPool::AllocateCommandBuffer() {
  // Returns a one-element vector, which the recycler takes as one allocation; the reset in
  // GetCommandBuffer relies on the reset flag added in Create.
  return StatusOrFromVulkan(context_.GetDevice().allocateCommandBuffers(
      vk::CommandBufferAllocateInfo(*pool_, vk::CommandBufferLevel::ePrimary,
                                    1),
      context_.GetDispatch()));
}

absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>>
VulkanCommandPool::GetCommandBuffer(absl::SourceLocation location) {
  ASSIGN_OR_RETURN(UniqueVulkanHandle<vk::CommandBuffer> command_buffer,
                   command_buffers_.GetHandle(location));
  // A failed reset shows when the caller begins the buffer.
  (void)command_buffer.get().reset({}, context_.GetDispatch());
  // Named on every hand-out, so a recycled buffer is labelled with the current caller's location
  // rather than an earlier caller's.
  VulkanSetDebugName(context_, vk::ObjectType::eCommandBuffer,
                     VulkanHandleAsUint64(command_buffer.get()), location);
  return command_buffer;
}

// pools_ gets one null slot for each queue family the physical device reports.
VulkanMultiCommandPool::VulkanMultiCommandPool(const VulkanContext& context,
                                               vk::CommandPoolCreateFlags flags)
    : context_(context),
      flags_(flags),
      pools_(context.GetPhysicalDevice()
                 .getQueueFamilyProperties(context.GetDispatch())
                 .size()) {}

absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>>
VulkanMultiCommandPool::GetCommandBuffer(uint32_t queue_family_index,
                                         absl::SourceLocation location) {
  // For a device with 3 families, index 3 or higher is refused here before any pool is made.
  if (queue_family_index >= pools_.size()) {
    return absl::OutOfRangeError(
        absl::StrFormat("Invalid queue family index %d; number of families: %d",
                        queue_family_index, pools_.size()));
  }
  std::unique_ptr<VulkanCommandPool>& pool = pools_[queue_family_index];
  // ASSIGN_OR_RETURN leaves the slot null when creation fails, so a later call for the same family
  // tries again.
  if (pool == nullptr) {
    ASSIGN_OR_RETURN(pool, VulkanCommandPool::Create(
                               context_, queue_family_index, flags_, location));
  }
  return pool->GetCommandBuffer(location);
}

}  // namespace orvanta
