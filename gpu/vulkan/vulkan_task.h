#ifndef GPU_VULKAN_VULKAN_TASK_H_
#define GPU_VULKAN_VULKAN_TASK_H_

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_image.h"

namespace orvanta {

// A unit of GPU work: a primary command buffer the caller records, the
// family whose queue runs it, the resources it reads and writes (from which
// the task runner derives barriers) and objects that must outlive the work.
// The task records nothing itself. Movable, not copyable; a moved-from task
// has a null command buffer.
class VulkanTask {
 public:
  enum class AccessType { kRead = 0, kWrite = 1 };

  struct ImageDependency {
    std::shared_ptr<VulkanImage> image;
    AccessType access_type;
    // The layout the commands use.
    vk::ImageLayout layout;
    vk::PipelineStageFlags stages;
    vk::AccessFlags access;
  };

  struct BufferDependency {
    std::shared_ptr<VulkanBuffer> buffer;
    AccessType access_type;
    vk::PipelineStageFlags stages;
    vk::AccessFlags access;
  };

  VulkanTask(vk::CommandBuffer command_buffer, uint32_t queue_family_index);
  VulkanTask(VulkanTask&& other) noexcept;
  VulkanTask& operator=(VulkanTask&&) = delete;
  VulkanTask(const VulkanTask&) = delete;
  VulkanTask& operator=(const VulkanTask&) = delete;
  // Releases the semaphore lists, the declarations and then the attached
  // objects, the last attached first.
  ~VulkanTask();

  vk::CommandBuffer GetCommandBuffer() const { return command_buffer_; }
  uint32_t queue_family_index() const { return queue_family_index_; }

  // Declarations only append; a write must name at least one stage.
  void DeclareDependency(std::shared_ptr<VulkanImage> image,
                         vk::ImageLayout layout, vk::PipelineStageFlags stages,
                         vk::AccessFlags access, AccessType access_type);
  void DeclareDependency(std::shared_ptr<VulkanBuffer> buffer,
                         vk::PipelineStageFlags stages, vk::AccessFlags access,
                         AccessType access_type);
  void DeclareReadDependency(std::shared_ptr<VulkanImage> image,
                             vk::ImageLayout layout,
                             vk::PipelineStageFlags stages,
                             vk::AccessFlags access);
  void DeclareWriteDependency(std::shared_ptr<VulkanImage> image,
                              vk::ImageLayout layout,
                              vk::PipelineStageFlags stages,
                              vk::AccessFlags access);
  void DeclareReadDependency(std::shared_ptr<VulkanBuffer> buffer,
                             vk::PipelineStageFlags stages,
                             vk::AccessFlags access);
  void DeclareWriteDependency(std::shared_ptr<VulkanBuffer> buffer,
                              vk::PipelineStageFlags stages,
                              vk::AccessFlags access);

  // Keeps `resource` alive at least as long as the task.
  template <typename T>
  void AttachResource(std::shared_ptr<T> resource) {
    attached_resources_.push_back(std::move(resource));
  }
  // Moves `value` (a UniqueVulkanHandle, say) into a shared object that lives
  // at least as long as the task.
  template <typename T>
  void AttachResource(T&& value)
    requires(!std::is_lvalue_reference_v<T>)
  {
    attached_resources_.push_back(
        std::make_shared<std::decay_t<T>>(std::move(value)));
  }

  const std::vector<ImageDependency>& image_dependencies() const {
    return image_dependencies_;
  }
  const std::vector<BufferDependency>& buffer_dependencies() const {
    return buffer_dependencies_;
  }
  const std::vector<vk::Semaphore>& binary_wait_semaphores() const {
    return binary_wait_semaphores_;
  }
  const std::vector<vk::Semaphore>& binary_signal_semaphores() const {
    return binary_signal_semaphores_;
  }

 private:
  uint32_t queue_family_index_;
  std::vector<std::shared_ptr<void>> attached_resources_;
  vk::CommandBuffer command_buffer_;
  std::vector<ImageDependency> image_dependencies_;
  std::vector<BufferDependency> buffer_dependencies_;
  std::vector<vk::Semaphore> binary_wait_semaphores_;
  std::vector<vk::Semaphore> binary_signal_semaphores_;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_TASK_H_
