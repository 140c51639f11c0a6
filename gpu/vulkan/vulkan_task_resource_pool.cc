/*
 * Hands out ResourceHolders, each gathering one batch's command buffers and descriptor sets, and
 * recycles them when the last shared reference drops. A holder's deleter moves its handles into a
 * fresh holder queued under the mutex. The next allocation or the destructor clears that queue and
 * credits the available count. Descriptor sets come from one pool per layout, sized for all
 * holders at once.
 */
#include "gpu/vulkan/vulkan_task_resource_pool.h"

#include <utility>

#include "compat/log/log.h"
#include "gpu/vulkan/vulkan_status.h"
#include "util/task/status_macros.h"

namespace orvanta {

absl::StatusOr<vk::DescriptorSet>
VulkanTaskResourcePool::ResourceHolder::AllocateDescriptorSet(
    vk::DescriptorSetLayout layout) {
  // The owning handle stays in the holder until recycling. The caller gets the raw handle, valid
  // while the holder lives.
  ASSIGN_OR_RETURN(vk::UniqueDescriptorSet set,
                   pool_->AllocateDescriptorSet(layout));
  const vk::DescriptorSet handle = *set;
  descriptor_sets_.push_back(std::move(set));
  return handle;
}

absl::StatusOr<vk::CommandBuffer>
VulkanTaskResourcePool::ResourceHolder::AllocateCommandBuffer(
    uint32_t queue_family_index, absl::SourceLocation location) {
  ASSIGN_OR_RETURN(UniqueVulkanHandle<vk::CommandBuffer> command_buffer,
                   pool_->command_pool_.GetCommandBuffer(queue_family_index,
                                                         location));
  const vk::CommandBuffer handle = *command_buffer;
  command_buffers_.push_back(std::move(command_buffer));
  return handle;
}

void VulkanTaskResourcePool::ResourceHolder::ReturnResources() {
  // Moving the handles into a separate holder lets the one being deleted die empty. The queued one
  // keeps pool_ and the handles until the pool clears its queue.
  ResourceHolder returned(pool_);
  returned.command_buffers_ = std::move(command_buffers_);
  returned.descriptor_sets_ = std::move(descriptor_sets_);
  pool_->MarkForRecycle(std::move(returned));
}

VulkanTaskResourcePool::VulkanTaskResourcePool(const VulkanContext& context,
                                               int max_resource_holders)
    : context_(context),
      max_resource_holders_(max_resource_holders),
      available_count_(max_resource_holders),
      command_pool_(context, vk::CommandPoolCreateFlagBits::eTransient |
                                 vk::CommandPoolCreateFlagBits::
                                     eResetCommandBuffer) {}

VulkanTaskResourcePool::~VulkanTaskResourcePool() {
  absl::MutexLock lock(&mutex_);
  while (!WaitForAvailableResourceHolders(max_resource_holders_,
                                          absl::Seconds(10))) {
    LOG(WARNING) << "VulkanTaskResourcePool waiting for recycling in "
                    "destructor";
  }
}

bool VulkanTaskResourcePool::WaitForAvailableResourceHolders(
    int count, absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  while (true) {
    // Clearing destroys the returned holders, and with them their handles, and credits one slot
    // each. With 2 out and 1 returned, available goes from 0 to 1.
    available_count_ += static_cast<int>(recycled_holders_.size());
    recycled_holders_.clear();
    if (available_count_ >= count) return true;
    const auto recycled = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
      return !recycled_holders_.empty();
    };
    // Sleeps until a holder is queued or the deadline passes. The loop then credits again and
    // re-checks, so waiting for several may take several wakeups.
    if (!mutex_.AwaitWithDeadline(absl::Condition(&recycled), deadline)) {
      return false;
    }
  }
}

std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>
VulkanTaskResourcePool::NewHolder() {
  // Runs with mutex_ held after a successful wait, so the count stays at or above zero. The
  // deleter routes the holder through ReturnResources before deleting it.
  --available_count_;
  return std::shared_ptr<ResourceHolder>(
      new ResourceHolder(this), [](ResourceHolder* holder) {
        holder->ReturnResources();
        delete holder;
      });
}

std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>
VulkanTaskResourcePool::AllocateResourceHolder() {
  absl::MutexLock lock(&mutex_);
  CHECK(WaitForAvailableResourceHolders(1, absl::InfiniteDuration()));
  return NewHolder();
}

absl::StatusOr<std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
VulkanTaskResourcePool::AllocateResourceHolderWithTimeout(
    absl::Duration timeout) {
  absl::MutexLock lock(&mutex_);
  if (!WaitForAvailableResourceHolders(1, timeout)) {
    return absl::DeadlineExceededError("Unable to allocate resources");
  }
  return NewHolder();
}

void VulkanTaskResourcePool::MarkForRecycle(ResourceHolder holder) {
  absl::MutexLock lock(&mutex_);
  recycled_holders_.push_back(std::move(holder));
}

absl::StatusOr<vk::DescriptorSetLayout>
VulkanTaskResourcePool::CreateDescriptorSetLayout(
    vk::DescriptorSetLayoutCreateInfo create_info, int max_sets) {
  // Sums descriptors per type: bindings of 1 and 2 uniform buffers plus 3 samplers give {uniform
  // buffer: 3, sampler: 3}. Bindings with count 0 are skipped.
  absl::flat_hash_map<vk::DescriptorType, uint32_t> totals;
  for (uint32_t i = 0; i < create_info.bindingCount; ++i) {
    const vk::DescriptorSetLayoutBinding& binding = create_info.pBindings[i];
    if (binding.descriptorCount > 0) {
      totals[binding.descriptorType] += binding.descriptorCount;
    }
  }
  if (totals.empty()) {
    return absl::InvalidArgumentError(
        "No descriptors in descriptor set layout");
  }
  ASSIGN_OR_RETURN(vk::UniqueDescriptorSetLayout layout,
                   StatusOrFromVulkan(context_.GetDevice()
                                          .createDescriptorSetLayoutUnique(
                                              create_info, nullptr,
                                              context_.GetDispatch())));
  // Each holder may need max_sets sets. With max_sets 4 and 3 holders that is 12 sets, and 36 of
  // each type in the example above.
  const int sets = max_sets * max_resource_holders_;
  std::vector<vk::DescriptorPoolSize> sizes;
  for (const auto& [type, total] : totals) {
    sizes.emplace_back(type, total * static_cast<uint32_t>(sets));
  }
  ASSIGN_OR_RETURN(vk::UniqueDescriptorPool pool,
                   AllocateDescriptorPool(sets, sizes));
  const vk::DescriptorSetLayout handle = *layout;
  layouts_.push_back(std::move(layout));
  // Keyed by the raw layout handle so AllocateDescriptorSet can find the pool. Layout and pool
  // stay owned here.
  descriptor_pools_[static_cast<VkDescriptorSetLayout>(handle)] =
      std::move(pool);
  return handle;
}

absl::StatusOr<vk::UniqueDescriptorPool>
VulkanTaskResourcePool::AllocateDescriptorPool(
    int max_sets, absl::Span<const vk::DescriptorPoolSize> sizes) {
  // eFreeDescriptorSet is what lets each unique set handle free its single set back to the pool.
  return StatusOrFromVulkan(context_.GetDevice().createDescriptorPoolUnique(
      vk::DescriptorPoolCreateInfo(
          vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet,
          static_cast<uint32_t>(max_sets), static_cast<uint32_t>(sizes.size()),
          sizes.data()),
      nullptr, context_.GetDispatch()));
}

absl::StatusOr<vk::UniqueDescriptorSet>
VulkanTaskResourcePool::AllocateDescriptorSet(vk::DescriptorSetLayout layout) {
  auto it = descriptor_pools_.find(static_cast<VkDescriptorSetLayout>(layout));
  if (it == descriptor_pools_.end()) {
    return absl::InvalidArgumentError("Unknown layout");
  }
  auto sets = context_.GetDevice().allocateDescriptorSetsUnique(
      vk::DescriptorSetAllocateInfo(*it->second, layout),
      context_.GetDispatch());
  // Any failure, an exhausted pool included, is reported as resource exhaustion. One layout in the
  // info yields one set, which is moved out.
  if (sets.result != vk::Result::eSuccess || sets.value.empty()) {
    return absl::ResourceExhaustedError("No descriptor sets available");
  }
  return std::move(sets.value.front());
}

absl::StatusOr<VulkanTask> VulkanBatch::AllocateTask(
    VulkanTaskType type, absl::SourceLocation location) {
  const uint32_t family = context_.GetQueueFamilyIndex(type);
  ASSIGN_OR_RETURN(const vk::CommandBuffer command_buffer,
                   holder_->AllocateCommandBuffer(family, location));
  VulkanTask task(command_buffer, family);
  // The task holds the holder, so its resources return only after every task of the batch and the
  // batch itself let go.
  task.AttachResource(holder_);
  return task;
}

}  // namespace orvanta
