#ifndef DELEGATES_GPU_VULKAN_TFLITE_VULKAN_EXECUTION_ENVIRONMENT_H_
#define DELEGATES_GPU_VULKAN_TFLITE_VULKAN_EXECUTION_ENVIRONMENT_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "delegates/gpu/vulkan/options.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_service.h"

namespace hobrim_vandrix {

// The delegate's environment over a graph's Vulkan service: its context's
// device, the compute family (task type kCompute) and blocking submission on
// its task runner.
class TFLiteVulkanExecutionEnvironmentImpl
    : public tflite::gpu::vulkan::ExecutionEnvironment {
 public:
  // `service` is not owned and must outlive the environment and every
  // context built with it. The SPIR-V disk cache is off.
  explicit TFLiteVulkanExecutionEnvironmentImpl(
      orvanta::VulkanService* service);
  // With the given disk cache; its directory must be private to this user.
  TFLiteVulkanExecutionEnvironmentImpl(
      orvanta::VulkanService* service,
      tflite::gpu::vulkan::SpirvCacheConfig spirv_cache_config);

  vk::Instance instance() const override;
  vk::Device device() const override;
  vk::PhysicalDevice physical_device() const override;
  uint32_t queue_family_index() const override;
  // Blocks until the task runner has seen the work complete; returns the
  // runner's status unchanged.
  absl::Status SubmitToComputeQueue(vk::CommandBuffer command_buffer) override;
  // OK at once: every submission has already waited.
  absl::Status DrainComputeQueue() const override;
  absl::Span<const std::string> instance_extensions() const override;
  absl::Span<const std::string> device_extensions() const override;
  vk::PipelineCache pipeline_cache() const override;
  const tflite::gpu::vulkan::SpirvCacheConfig& spirv_cache_config()
      const override;
  const vk::DispatchLoaderDynamic& dispatch() const override;

 private:
  orvanta::VulkanService* const service_;
  const tflite::gpu::vulkan::SpirvCacheConfig spirv_cache_config_;
};

}  // namespace hobrim_vandrix

#endif  // DELEGATES_GPU_VULKAN_TFLITE_VULKAN_EXECUTION_ENVIRONMENT_H_
