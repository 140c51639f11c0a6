#ifndef GPU_VULKAN_VULKAN_SERVICE_H_
#define GPU_VULKAN_VULKAN_SERVICE_H_

#include <cstdint>
#include <memory>

#include "absl/status/statusor.h"
#include "compat/source_location.h"
#include "framework/graph_service.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_memory.h"
#include "gpu/vulkan/vulkan_pools.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "gpu/vulkan/vulkan_task_runner.h"

namespace orvanta {

// What a graph's Vulkan calculators share: the context, pooled images and
// buffers, and the task runner. Images and buffers may outlive the service
// but not the context. Thread-safe.
class VulkanService {
 public:
  // `context` must outlive the service.
  static absl::StatusOr<std::unique_ptr<VulkanService>> Create(
      const VulkanContext& context);

  VulkanService(const VulkanService&) = delete;
  VulkanService& operator=(const VulkanService&) = delete;

  // A 2-D image of one level and one layer.
  absl::StatusOr<std::shared_ptr<VulkanImage>> CreateImage(
      vk::MemoryPropertyFlags memory_flags, vk::ImageUsageFlags usage_flags,
      int width, int height, vk::Format format,
      absl::SourceLocation location = absl::SourceLocation::current());
  absl::StatusOr<std::shared_ptr<VulkanBuffer>> CreateBuffer(
      vk::MemoryPropertyFlags memory_flags, vk::BufferCreateFlags create_flags,
      vk::BufferUsageFlags usage_flags, uint64_t size,
      absl::SourceLocation location = absl::SourceLocation::current());
  absl::StatusOr<std::shared_ptr<VulkanBuffer>> CreateBuffer(
      VulkanMemoryUsage usage, vk::BufferCreateFlags create_flags,
      vk::BufferUsageFlags usage_flags, uint64_t size,
      absl::SourceLocation location = absl::SourceLocation::current());

  const VulkanContext& GetContext() const { return context_; }
  VulkanTaskRunner& GetTaskRunner() { return *task_runner_; }
  // No cache is ever made: pipelines are built without one.
  vk::PipelineCache GetPipelineCache() const { return pipeline_cache_; }

 private:
  explicit VulkanService(const VulkanContext& context);

  const VulkanContext& context_;
  VulkanImageMultiPool image_pool_;
  VulkanBufferMultiPool buffer_pool_;
  // Destroyed first: it completes all work before the pools go.
  std::unique_ptr<VulkanTaskRunner> task_runner_;
  vk::PipelineCache pipeline_cache_;
};

// A resource holder of `pool`. When none is free, the task runner is first
// told to submit the work it keeps buffered: holders come back only when
// their tasks complete, so waiting without that could last until the
// runner's stall timeout.
absl::StatusOr<std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
AllocateResourceHolder(VulkanService& service, VulkanTaskResourcePool& pool);

// Set by the graph's owner; never made by default.
inline constexpr GraphService<VulkanService> kVulkanService("kVulkanService");

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_SERVICE_H_
