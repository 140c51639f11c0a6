/*
 * Adapts a graph's Vulkan service to the delegate's execution environment. Device, instance, queue
 * family and dispatcher are read from the service's context on each call rather than stored.
 * Submission wraps the command buffer in a compute task and blocks on the service's task runner,
 * which leaves draining with nothing to do. The SPIR-V cache config is the only state besides the
 * service pointer, and both are fixed at construction.
 */
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"

#include <utility>

#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_task.h"

namespace hobrim_vandrix {

using tflite::gpu::vulkan::SpirvCacheConfig;

TFLiteVulkanExecutionEnvironmentImpl::TFLiteVulkanExecutionEnvironmentImpl(
    orvanta::VulkanService* service)
    : TFLiteVulkanExecutionEnvironmentImpl(service, SpirvCacheConfig()) {}

TFLiteVulkanExecutionEnvironmentImpl::TFLiteVulkanExecutionEnvironmentImpl(
    orvanta::VulkanService* service, SpirvCacheConfig spirv_cache_config)
    : service_(service), spirv_cache_config_(std::move(spirv_cache_config)) {}

vk::Instance TFLiteVulkanExecutionEnvironmentImpl::instance() const {
  return service_->GetContext().GetInstance();
}

vk::Device TFLiteVulkanExecutionEnvironmentImpl::device() const {
  return service_->GetContext().GetDevice();
}

vk::PhysicalDevice TFLiteVulkanExecutionEnvironmentImpl::physical_device()
    const {
  return service_->GetContext().GetPhysicalDevice();
}

// The family the context assigns to compute tasks, which is also the family command pools must be
// created for.
uint32_t TFLiteVulkanExecutionEnvironmentImpl::queue_family_index() const {
  return service_->GetContext().GetQueueFamilyIndex(
      orvanta::VulkanTaskType::kCompute);
}

absl::Status TFLiteVulkanExecutionEnvironmentImpl::SubmitToComputeQueue(
    vk::CommandBuffer command_buffer) {
  // The task only borrows the command buffer: the inference context that
  // recorded it submits it again every frame.
  return service_->GetTaskRunner().SubmitTaskAndWait(
      orvanta::VulkanTask(command_buffer, queue_family_index()));
}

absl::Status TFLiteVulkanExecutionEnvironmentImpl::DrainComputeQueue() const {
  return absl::OkStatus();
}

absl::Span<const std::string>
TFLiteVulkanExecutionEnvironmentImpl::instance_extensions() const {
  // No instance extensions are required of the caller.
  return {};
}

absl::Span<const std::string>
TFLiteVulkanExecutionEnvironmentImpl::device_extensions() const {
  return {};
}

vk::PipelineCache TFLiteVulkanExecutionEnvironmentImpl::pipeline_cache() const {
  return service_->GetPipelineCache();
}

const SpirvCacheConfig&
TFLiteVulkanExecutionEnvironmentImpl::spirv_cache_config() const {
  return spirv_cache_config_;
}

const vk::DispatchLoaderDynamic&
TFLiteVulkanExecutionEnvironmentImpl::dispatch() const {
  // A reference into the context, valid as long as the service, so callers compare and use the
  // context's own dispatcher rather than a copy.
  return service_->GetContext().GetDispatch();
}

}  // namespace hobrim_vandrix
