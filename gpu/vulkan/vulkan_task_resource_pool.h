#ifndef GPU_VULKAN_VULKAN_TASK_RESOURCE_POOL_H_
#define GPU_VULKAN_VULKAN_TASK_RESOURCE_POOL_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "compat/source_location.h"
#include "gpu/vulkan/unique_vulkan_handle.h"
#include "gpu/vulkan/vulkan_command_pool.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_task.h"

namespace orvanta {

// A bounded supply of per-run command buffers and descriptor sets. A run's
// resources live in one ResourceHolder, shared with the run's tasks; when
// the last task is released the holder's resources come back and are
// reclaimed by the next request. At most `max_resource_holders` holders are
// out at once, so a user running ahead of the GPU waits. Allocation and
// layout creation are for one user thread; holders may be dropped anywhere.
class VulkanTaskResourcePool {
 public:
  class ResourceHolder {
   public:
    explicit ResourceHolder(VulkanTaskResourcePool* pool) : pool_(pool) {}
    ResourceHolder(ResourceHolder&&) = default;
    ResourceHolder& operator=(ResourceHolder&&) = default;

    absl::StatusOr<vk::DescriptorSet> AllocateDescriptorSet(
        vk::DescriptorSetLayout layout);
    absl::StatusOr<vk::CommandBuffer> AllocateCommandBuffer(
        uint32_t queue_family_index,
        absl::SourceLocation location = absl::SourceLocation::current());
    // Hands the resources to the pool for reclaiming; no Vulkan call.
    void ReturnResources();

   private:
    VulkanTaskResourcePool* pool_;
    std::vector<UniqueVulkanHandle<vk::CommandBuffer>> command_buffers_;
    // Freed before the command buffers are recycled.
    std::vector<vk::UniqueDescriptorSet> descriptor_sets_;
  };

  VulkanTaskResourcePool(const VulkanContext& context,
                         int max_resource_holders);
  // Waits until every holder came back.
  ~VulkanTaskResourcePool();

  std::shared_ptr<ResourceHolder> AllocateResourceHolder();
  absl::StatusOr<std::shared_ptr<ResourceHolder>>
  AllocateResourceHolderWithTimeout(absl::Duration timeout);

  // A layout owned by the pool, with descriptors for `max_sets` sets per
  // holder.
  absl::StatusOr<vk::DescriptorSetLayout> CreateDescriptorSetLayout(
      vk::DescriptorSetLayoutCreateInfo create_info, int max_sets);
  absl::StatusOr<vk::UniqueDescriptorPool> AllocateDescriptorPool(
      int max_sets, absl::Span<const vk::DescriptorPoolSize> sizes);
  absl::StatusOr<vk::UniqueDescriptorSet> AllocateDescriptorSet(
      vk::DescriptorSetLayout layout);

  void MarkForRecycle(ResourceHolder holder) ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  bool WaitForAvailableResourceHolders(int count, absl::Duration timeout)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  std::shared_ptr<ResourceHolder> NewHolder();

  const VulkanContext& context_;
  const int max_resource_holders_;
  absl::Mutex mutex_;
  int available_count_ ABSL_GUARDED_BY(mutex_);
  std::vector<ResourceHolder> recycled_holders_ ABSL_GUARDED_BY(mutex_);
  std::vector<vk::UniqueDescriptorSetLayout> layouts_;
  absl::flat_hash_map<VkDescriptorSetLayout, vk::UniqueDescriptorPool>
      descriptor_pools_;
  VulkanMultiCommandPool command_pool_;
};

// Makes the tasks of one run from one holder; each task keeps the holder.
class VulkanBatch {
 public:
  VulkanBatch(const VulkanContext& context,
              std::shared_ptr<VulkanTaskResourcePool::ResourceHolder> holder)
      : context_(context), holder_(std::move(holder)) {}

  // A task on the type's family with a fresh command buffer from the holder.
  absl::StatusOr<VulkanTask> AllocateTask(
      VulkanTaskType type,
      absl::SourceLocation location = absl::SourceLocation::current());

  // For the descriptor sets of the batch's tasks.
  VulkanTaskResourcePool::ResourceHolder& resource_holder() const {
    return *holder_;
  }

 private:
  const VulkanContext& context_;
  std::shared_ptr<VulkanTaskResourcePool::ResourceHolder> holder_;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_TASK_RESOURCE_POOL_H_
