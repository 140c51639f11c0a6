/*
 * Builds a VulkanTask. The constructor stores the command buffer and family, the Declare calls
 * append image and buffer dependencies tagged read or write, and the move constructor empties the
 * source. The read and write variants only forward to DeclareDependency with a fixed access type.
 * The destructor releases in a fixed order, so attached objects go after everything else.
 */
#include "gpu/vulkan/vulkan_task.h"

#include <utility>

namespace orvanta {

VulkanTask::VulkanTask(vk::CommandBuffer command_buffer,
                       uint32_t queue_family_index)
    : queue_family_index_(queue_family_index), command_buffer_(command_buffer) {}

// std::exchange leaves the source with family 0, a null command buffer and empty lists. Its
// destructor then releases nothing, and submitting it again is caught by the null command buffer
// check.
VulkanTask::VulkanTask(VulkanTask&& other) noexcept
    : queue_family_index_(std::exchange(other.queue_family_index_, 0)),
      attached_resources_(std::exchange(other.attached_resources_, {})),
      command_buffer_(std::exchange(other.command_buffer_, nullptr)),
      image_dependencies_(std::exchange(other.image_dependencies_, {})),
      buffer_dependencies_(std::exchange(other.buffer_dependencies_, {})),
      binary_wait_semaphores_(std::exchange(other.binary_wait_semaphores_, {})),
      binary_signal_semaphores_(
          std::exchange(other.binary_signal_semaphores_, {})) {}

VulkanTask::~VulkanTask() {
  // Clearing explicitly fixes the order. A vector's own destruction promises no element order,
  // hence the pop_back loop for attachments.
  binary_signal_semaphores_.clear();
  binary_wait_semaphores_.clear();
  buffer_dependencies_.clear();
  image_dependencies_.clear();
  // An attached object may depend on one attached before it (a command
  // buffer on its pool's holder, say).
  while (!attached_resources_.empty()) attached_resources_.pop_back();
}

void VulkanTask::DeclareDependency(std::shared_ptr<VulkanImage> image,
                                   vk::ImageLayout layout,
                                   vk::PipelineStageFlags stages,
                                   vk::AccessFlags access,
                                   AccessType access_type) {
  // Each call appends, so a resource declared twice gives two entries. The moved-in shared_ptr
  // keeps the resource alive as long as the task.
  image_dependencies_.push_back(
      {std::move(image), access_type, layout, stages, access});
}

void VulkanTask::DeclareDependency(std::shared_ptr<VulkanBuffer> buffer,
                                   vk::PipelineStageFlags stages,
                                   vk::AccessFlags access,
                                   AccessType access_type) {
  buffer_dependencies_.push_back(
      {std::move(buffer), access_type, stages, access});
}

void VulkanTask::DeclareReadDependency(std::shared_ptr<VulkanImage> image,
                                       vk::ImageLayout layout,
                                       vk::PipelineStageFlags stages,
                                       vk::AccessFlags access) {
  DeclareDependency(std::move(image), layout, stages, access, AccessType::kRead);
}

void VulkanTask::DeclareWriteDependency(std::shared_ptr<VulkanImage> image,
                                        vk::ImageLayout layout,
                                        vk::PipelineStageFlags stages,
                                        vk::AccessFlags access) {
  DeclareDependency(std::move(image), layout, stages, access,
                    AccessType::kWrite);
}

void VulkanTask::DeclareReadDependency(std::shared_ptr<VulkanBuffer> buffer,
                                       vk::PipelineStageFlags stages,
                                       vk::AccessFlags access) {
  DeclareDependency(std::move(buffer), stages, access, AccessType::kRead);
}

void VulkanTask::DeclareWriteDependency(std::shared_ptr<VulkanBuffer> buffer,
                                        vk::PipelineStageFlags stages,
                                        vk::AccessFlags access) {
  DeclareDependency(std::move(buffer), stages, access, AccessType::kWrite);
}

}  // namespace orvanta
