#ifndef DELEGATES_GPU_VULKAN_EXECUTION_ENVIRONMENT_H_
#define DELEGATES_GPU_VULKAN_EXECUTION_ENVIRONMENT_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "delegates/gpu/vulkan/options.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The delegate's only way to the host: its Vulkan device, compute queue and
// caches. Must outlive every inference context built with it.
class ExecutionEnvironment {
 public:
  virtual ~ExecutionEnvironment() = default;

  virtual vk::Instance instance() const = 0;
  virtual vk::Device device() const = 0;
  virtual vk::PhysicalDevice physical_device() const = 0;
  // The family of the compute queue.
  virtual uint32_t queue_family_index() const = 0;
  // Runs the recorded command buffer on the compute queue. May be called from
  // any thread. The caller keeps ownership of the command buffer.
  virtual absl::Status SubmitToComputeQueue(
      vk::CommandBuffer command_buffer) = 0;
  // Returns once everything submitted has completed.
  virtual absl::Status DrainComputeQueue() const = 0;
  virtual absl::Span<const std::string> instance_extensions() const = 0;
  virtual absl::Span<const std::string> device_extensions() const = 0;
  virtual vk::PipelineCache pipeline_cache() const = 0;
  // The same object on every call.
  virtual const SpirvCacheConfig& spirv_cache_config() const = 0;
  // The entry points of instance() and device(). The Vulkan bindings have no
  // default dispatcher here, so every Vulkan call of the delegate names this.
  virtual const vk::DispatchLoaderDynamic& dispatch() const = 0;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_EXECUTION_ENVIRONMENT_H_
