#ifndef DELEGATES_GPU_VULKAN_TESTING_RECORDING_ENVIRONMENT_H_
#define DELEGATES_GPU_VULKAN_TESTING_RECORDING_ENVIRONMENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// What the recording environment saw and what it fakes. The delegate
// reaches Vulkan only through its environment's dispatcher, so replacing
// entries of a copy of the real one observes and steers it without a mock
// device: every call still reaches the driver unless faked.
struct VulkanCallLog {
  // One line per observed command or creation, e.g. "dispatch 3 1 1",
  // "barrier 0x800>0x800 memory=1 buffers=0 images=0",
  // "image 0>1 access=0x60>0x40", "timestamp 2", "push 0 16",
  // "layout ranges=1 bytes=16", "pipeline flags=0x6",
  // "cache created", "cache data", "query results", "allocate type=0".
  std::vector<std::string> lines;
  // vkCreateComputePipelines fails with VK_ERROR_OUT_OF_DEVICE_MEMORY on
  // this call (1-based); 0 never.
  int fail_pipeline_call = 0;
  int pipeline_calls = 0;
  // When not empty, vkGetQueryPoolResults reports, for its n-th call, ticks
  // 0 and fake_durations[n] (the last entry repeats).
  std::vector<uint64_t> fake_durations;
  int query_reads = 0;
  // Every memory heap is reported as one byte large.
  bool tiny_heaps = false;
  // Once memory has been allocated, buffers report 16 bytes less.
  bool shrink_buffers_after_allocation = false;
  bool allocated = false;
  // When not 0, the device reports this many storage buffers per stage.
  uint32_t max_storage_buffers = 0;
};

// A real environment whose dispatcher logs into `log` (which must outlive
// it, and of which one may be in use per process at a time).
class RecordingEnvironment : public ExecutionEnvironment {
 public:
  RecordingEnvironment(ExecutionEnvironment& real, VulkanCallLog* log);
  ~RecordingEnvironment() override;

  vk::Instance instance() const override { return real_.instance(); }
  vk::Device device() const override { return real_.device(); }
  vk::PhysicalDevice physical_device() const override {
    return real_.physical_device();
  }
  uint32_t queue_family_index() const override {
    return real_.queue_family_index();
  }
  absl::Status SubmitToComputeQueue(vk::CommandBuffer command_buffer) override {
    return real_.SubmitToComputeQueue(command_buffer);
  }
  absl::Status DrainComputeQueue() const override {
    return real_.DrainComputeQueue();
  }
  absl::Span<const std::string> instance_extensions() const override {
    return real_.instance_extensions();
  }
  absl::Span<const std::string> device_extensions() const override {
    return real_.device_extensions();
  }
  vk::PipelineCache pipeline_cache() const override {
    return real_.pipeline_cache();
  }
  const SpirvCacheConfig& spirv_cache_config() const override {
    return real_.spirv_cache_config();
  }
  const vk::DispatchLoaderDynamic& dispatch() const override {
    return dispatch_;
  }

 private:
  ExecutionEnvironment& real_;
  vk::DispatchLoaderDynamic dispatch_;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_TESTING_RECORDING_ENVIRONMENT_H_
