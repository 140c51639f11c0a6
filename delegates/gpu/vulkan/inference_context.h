#ifndef DELEGATES_GPU_VULKAN_INFERENCE_CONTEXT_H_
#define DELEGATES_GPU_VULKAN_INFERENCE_CONTEXT_H_

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "delegates/gpu/vulkan/inference_context_builder.h"
#include "delegates/gpu/vulkan/object_manager.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// A built model. `Prepare` records it once into one command buffer that may
// then be submitted any number of times, also while earlier submissions
// are pending: every recording starts by waiting for compute work before
// it, so frames never overlap in memory. Inputs are written before and
// outputs read after a submission, through the buffers that
// graph_object_manager() finds by value id. Must not be destroyed while a
// submission is pending. No locks: one thread at a time.
class InferenceContext {
 public:
  virtual ~InferenceContext() = default;

  // Records without timestamps.
  virtual absl::Status Prepare() const = 0;
  // Submits the recording through the environment.
  virtual absl::Status Execute() const = 0;
  virtual absl::Status WaitIdle() const = 0;
  virtual absl::Status Reset() const = 0;
  // Internal "GetCommandBuffer() called while command buffer is unset."
  // without one.
  virtual absl::StatusOr<vk::CommandBuffer> GetCommandBuffer() const = 0;
  virtual const ObjectManager* graph_object_manager() const = 0;
  // A pool for the timestamps of one recording; replaces `*pool`.
  virtual absl::Status CreateQueryPool(
      UniqueVkHandle<vk::QueryPool>* pool) const = 0;
  // Records, with timestamps into `pool` when it is not null.
  virtual absl::Status Prepare(vk::QueryPool pool) const = 0;
  // After a submission of a recording with `pool` has completed: appends
  // ("Total Time", whole run) and one (task name, duration) per task to
  // `out`. OK and nothing done when either is null.
  virtual absl::Status CollectExecutionTimes(
      vk::QueryPool pool,
      std::vector<std::tuple<std::string, absl::Duration>>* out) const = 0;
};

// Records the model, with or without timestamps.
class InstrumentedInferenceContext : public InferenceContext {
 public:
  absl::Status Prepare() const override { return Prepare(vk::QueryPool()); }
  using InferenceContext::Prepare;
};

// Takes everything the builder made; see InferenceContext.
std::unique_ptr<InferenceContext> CreateInferenceContext(
    std::unique_ptr<const ObjectManager> object_manager,
    std::vector<UniqueVkHandle<vk::DeviceMemory>> memories,
    UniqueVkHandle<vk::DescriptorPool> descriptor_pool,
    UniqueVkHandle<vk::Sampler> sampler,
    std::vector<std::unique_ptr<GpuTask>> tasks,
    UniqueVkHandle<vk::CommandPool> command_pool,
    UniqueVkHandle<vk::CommandBuffer> command_buffer,
    ExecutionEnvironment& environment);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_INFERENCE_CONTEXT_H_
