/*
 * Builds the service and passes image and buffer requests to its pools. Create makes the object
 * first and then the task runner, returning the runner's error instead of a half-built service.
 * AllocateResourceHolder tries to take a holder at once, flushes the runner's buffered tasks on
 * failure, and then waits.
 */
#include "gpu/vulkan/vulkan_service.h"

#include "absl/time/time.h"
#include "util/task/status_macros.h"

namespace orvanta {

absl::StatusOr<std::unique_ptr<VulkanService>> VulkanService::Create(
    const VulkanContext& context) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<VulkanService> service(new VulkanService(context));
  ASSIGN_OR_RETURN(service->task_runner_, VulkanTaskRunner::Create(context));
  return service;
}

VulkanService::VulkanService(const VulkanContext& context)
    : context_(context),
      image_pool_(context, /*exportable=*/false),
      buffer_pool_(context) {}

absl::StatusOr<std::shared_ptr<VulkanImage>> VulkanService::CreateImage(
    vk::MemoryPropertyFlags memory_flags, vk::ImageUsageFlags usage_flags,
    int width, int height, vk::Format format, absl::SourceLocation location) {
  return image_pool_.GetImage(memory_flags, usage_flags, width, height, format,
                              location);
}

absl::StatusOr<std::shared_ptr<VulkanBuffer>> VulkanService::CreateBuffer(
    vk::MemoryPropertyFlags memory_flags, vk::BufferCreateFlags create_flags,
    vk::BufferUsageFlags usage_flags, uint64_t size,
    absl::SourceLocation location) {
  return buffer_pool_.GetBuffer(memory_flags, create_flags, usage_flags, size,
                                location);
}

absl::StatusOr<std::shared_ptr<VulkanBuffer>> VulkanService::CreateBuffer(
    VulkanMemoryUsage usage, vk::BufferCreateFlags create_flags,
    vk::BufferUsageFlags usage_flags, uint64_t size,
    absl::SourceLocation location) {
  return buffer_pool_.GetBuffer(usage, create_flags, usage_flags, size,
                                location);
}

absl::StatusOr<std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
AllocateResourceHolder(VulkanService& service, VulkanTaskResourcePool& pool) {
  absl::StatusOr<std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
      holder = pool.AllocateResourceHolderWithTimeout(absl::ZeroDuration());
  // Any error from the quick attempt, not only exhaustion, leads to a flush and a call that waits.
  if (holder.ok()) return holder;
  RETURN_IF_ERROR(service.GetTaskRunner().FlushTasks());
  return pool.AllocateResourceHolder();
}

}  // namespace orvanta
