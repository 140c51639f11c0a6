/*
 * Implements InferenceContext. InferenceContextImpl owns everything the builder made and records
 * each task's push constants, pipeline, descriptor set and dispatch into its one command buffer,
 * which Execute then submits through the environment. Prepare must run before Execute. Given a
 * query pool, Prepare also writes timestamps into fixed slots, and CollectExecutionTimes reads
 * them back after the submission completes and turns them into durations. Barriers at the start of
 * each recording and between tasks order compute memory accesses across tasks and across
 * resubmissions.
 */
#include "delegates/gpu/vulkan/inference_context.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/vulkan_result.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Query slots: start, end, one before each task's dispatch, one after the
// last dispatch.
constexpr uint32_t kStartQuery = 0;
constexpr uint32_t kEndQuery = 1;
// QueryCount is the task count plus 3. With 4 tasks, slots 2 to 5 precede the dispatches and slot
// 6 follows the last one, 7 slots in all.
constexpr uint32_t kFirstTaskQuery = 2;

// Waits for every compute-shader access before it: the previous task of
// this recording, or the previous submission's tasks. One barrier covers
// write-after-read and memory that objects share under memory reuse,
// which per-object barriers miss.
void RecordComputeBarrier(vk::CommandBuffer command_buffer,
                          const vk::DispatchLoaderDynamic& d) {
  // Only earlier writes need making available. The compute-to-compute stage dependency by itself
  // already orders later writes after earlier reads.
  const vk::MemoryBarrier barrier(
      vk::AccessFlagBits::eShaderWrite,
      vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite);
  command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                 vk::PipelineStageFlagBits::eComputeShader, {},
                                 barrier, nullptr, nullptr, d);
}

class InferenceContextImpl : public InstrumentedInferenceContext {
 public:
  // Takes ownership of every handle; the environment is held by reference and must outlive the
  // context.
  InferenceContextImpl(std::unique_ptr<const ObjectManager> object_manager,
                       std::vector<UniqueVkHandle<vk::DeviceMemory>> memories,
                       UniqueVkHandle<vk::DescriptorPool> descriptor_pool,
                       UniqueVkHandle<vk::Sampler> sampler,
                       std::vector<std::unique_ptr<GpuTask>> tasks,
                       UniqueVkHandle<vk::CommandPool> command_pool,
                       UniqueVkHandle<vk::CommandBuffer> command_buffer,
                       ExecutionEnvironment& environment)
      : object_manager_(std::move(object_manager)),
        memories_(std::move(memories)),
        descriptor_pool_(std::move(descriptor_pool)),
        sampler_(std::move(sampler)),
        tasks_(std::move(tasks)),
        command_pool_(std::move(command_pool)),
        command_buffer_(std::move(command_buffer)),
        environment_(environment) {}

  ~InferenceContextImpl() override {
    // The command buffer goes back to its pool before the pool goes; the
    // tasks' descriptor sets before the descriptor pool; objects before
    // the memory they live in.
    command_buffer_.reset();
    command_pool_.reset();
    tasks_.clear();
    sampler_.reset();
    descriptor_pool_.reset();
    object_manager_.reset();
    memories_.clear();
  }

  using InstrumentedInferenceContext::Prepare;

  absl::Status Prepare(vk::QueryPool pool) const override;

  // Submits the recording as it stands, so Prepare must have recorded it first.
  absl::Status Execute() const override {
    return environment_.SubmitToComputeQueue(command_buffer_.get());
  }

  absl::Status WaitIdle() const override {
    return environment_.DrainComputeQueue();
  }

  absl::Status Reset() const override {
    return VkResultToStatus(
        command_buffer_->reset({}, environment_.dispatch()));
  }

  absl::StatusOr<vk::CommandBuffer> GetCommandBuffer() const override {
    if (!command_buffer_) {
      return absl::InternalError(
          "GetCommandBuffer() called while command buffer is unset.");
    }
    return command_buffer_.get();
  }

  const ObjectManager* graph_object_manager() const override {
    return object_manager_.get();
  }

  // The pool has QueryCount() slots, so it fits only this context's task count. The returned
  // handle destroys the pool through the same device and dispatcher. On failure, *pool is left as
  // it was.
  absl::Status CreateQueryPool(
      UniqueVkHandle<vk::QueryPool>* pool) const override {
    const vk::DispatchLoaderDynamic& d = environment_.dispatch();
    const vk::Device device = environment_.device();
    const vk::QueryPoolCreateInfo info({}, vk::QueryType::eTimestamp,
                                       QueryCount());
    vk::QueryPool created;
    if (const vk::Result result =
            device.createQueryPool(&info, nullptr, &created, d);
        result != vk::Result::eSuccess) {
      return VkResultToStatus(result);
    }
    *pool = UniqueVkHandle<vk::QueryPool>(
        created, vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>(
                     device, nullptr, d));
    return absl::OkStatus();
  }

  absl::Status CollectExecutionTimes(
      vk::QueryPool pool,
      std::vector<std::tuple<std::string, absl::Duration>>* out)
      const override;

 private:
  uint32_t QueryCount() const {
    return static_cast<uint32_t>(tasks_.size()) + 3;
  }
  void PrepareImagesForWriting() const;

  std::unique_ptr<const ObjectManager> object_manager_;
  std::vector<UniqueVkHandle<vk::DeviceMemory>> memories_;
  UniqueVkHandle<vk::DescriptorPool> descriptor_pool_;
  UniqueVkHandle<vk::Sampler> sampler_;
  std::vector<std::unique_ptr<GpuTask>> tasks_;
  UniqueVkHandle<vk::CommandPool> command_pool_;
  UniqueVkHandle<vk::CommandBuffer> command_buffer_;
  ExecutionEnvironment& environment_;
};

// Each image that any task writes is moved from eUndefined to eGeneral across all levels and
// layers. eUndefined lets earlier contents be discarded, which is why only outputs get this
// barrier. Buffer bindings are skipped.
void InferenceContextImpl::PrepareImagesForWriting() const {
  std::vector<vk::ImageMemoryBarrier> barriers;
  const uint32_t family = environment_.queue_family_index();
  for (const std::unique_ptr<GpuTask>& task : tasks_) {
    for (const ObjectBinding& output : task->outputs) {
      const auto* image =
          std::get_if<std::pair<vk::ImageView, vk::Image>>(&output);
      if (image == nullptr) continue;
      // From the compute stage, so that a resubmission waits for the
      // previous frame's reads and writes before the contents go.
      barriers.emplace_back(
          vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite,
          vk::AccessFlagBits::eShaderWrite, vk::ImageLayout::eUndefined,
          vk::ImageLayout::eGeneral, family, family, image->second,
          vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0,
                                    VK_REMAINING_MIP_LEVELS, 0,
                                    VK_REMAINING_ARRAY_LAYERS));
    }
  }
  if (barriers.empty()) return;
  command_buffer_->pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                   vk::PipelineStageFlagBits::eComputeShader,
                                   {}, nullptr, nullptr, barriers,
                                   environment_.dispatch());
}

// Records, in order: begin, an optional start timestamp, the leading barrier, the image
// transitions, then for each task its push constants, barrier, binds, optional timestamp and
// dispatch. After that come the closing timestamps and end.
absl::Status InferenceContextImpl::Prepare(vk::QueryPool pool) const {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::CommandBuffer cb = command_buffer_.get();
  const vk::CommandBufferBeginInfo begin_info(
      vk::CommandBufferUsageFlagBits::eSimultaneousUse);
  if (const vk::Result result = cb.begin(&begin_info, d);
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  // Slots must be reset inside the recording before they are written, since every submission
  // reuses the same slots.
  if (pool) {
    cb.resetQueryPool(pool, 0, QueryCount(), d);
    cb.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, pool,
                      kStartQuery, d);
  }
  // Makes the first task wait for compute work submitted earlier.
  RecordComputeBarrier(cb, d);
  PrepareImagesForWriting();
  for (size_t i = 0; i < tasks_.size(); ++i) {
    const GpuTask& task = *tasks_[i];
    // Each push constant is 4 bytes, so 3 values push 12 bytes at offset 0. Push constants belong
    // to the layout, so pushing before binding the pipeline works.
    if (!task.push_constants.empty()) {
      cb.pushConstants(task.pipeline_layout.get(),
                       vk::ShaderStageFlagBits::eCompute, 0,
                       static_cast<uint32_t>(4 * task.push_constants.size()),
                       task.push_constants.data(), d);
    }
    // Task 0 relies on the leading barrier; each later task waits for the one before it.
    if (i > 0) RecordComputeBarrier(cb, d);
    cb.bindPipeline(vk::PipelineBindPoint::eCompute, task.pipeline.get(), d);
    const vk::DescriptorSet set = task.descriptor_set.get();
    cb.bindDescriptorSets(vk::PipelineBindPoint::eCompute,
                          task.pipeline_layout.get(), 0, 1, &set, 0, nullptr,
                          d);
    // Slot i+2 precedes task i's dispatch. Task i therefore spans slots i+2 to i+3, and slot i+3
    // is either the next task's slot or the one after the last dispatch.
    if (pool) {
      cb.writeTimestamp(vk::PipelineStageFlagBits::eComputeShader, pool,
                        kFirstTaskQuery + static_cast<uint32_t>(i), d);
    }
    cb.dispatch(task.workgroup_count.x, task.workgroup_count.y,
                task.workgroup_count.z, d);
  }
  if (pool) {
    cb.writeTimestamp(vk::PipelineStageFlagBits::eComputeShader, pool,
                      kFirstTaskQuery + static_cast<uint32_t>(tasks_.size()),
                      d);
    // The whole run spans slot 0 to slot 1.
    cb.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, pool,
                      kEndQuery, d);
  }
  return VkResultToStatus(cb.end(d));
}

absl::Status InferenceContextImpl::CollectExecutionTimes(
    vk::QueryPool pool,
    std::vector<std::tuple<std::string, absl::Duration>>* out) const {
  // Returning OK with nothing appended here matches recordings made without timestamps.
  if (out == nullptr || !pool) return absl::OkStatus();
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const uint32_t count = QueryCount();
  std::vector<uint64_t> ticks(count);
  // eWait makes the call block until every slot holds a value.
  if (const vk::Result result = environment_.device().getQueryPoolResults(
          pool, 0, count, ticks.size() * sizeof(uint64_t), ticks.data(),
          sizeof(uint64_t),
          vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait, d);
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  const vk::PhysicalDevice physical = environment_.physical_device();
  // timestampPeriod is the number of nanoseconds per tick.
  const float period = physical.getProperties(d).limits.timestampPeriod;
  // Only the valid low bits of a tick count; the rest is undefined.
  uint32_t valid_bits = 64;
  const std::vector<vk::QueueFamilyProperties> families =
      physical.getQueueFamilyProperties(d);
  const uint32_t family = environment_.queue_family_index();
  // If the family index is out of range, all 64 bits count as valid.
  if (family < families.size()) {
    valid_bits = families[family].timestampValidBits;
  }
  // Shifting a 64-bit one by 64 is undefined, so 64 valid bits is special-cased. For example, 36
  // valid bits give a mask of 2^36 - 1.
  const uint64_t mask = valid_bits >= 64 ? std::numeric_limits<uint64_t>::max()
                                         : (uint64_t{1} << valid_bits) - 1;
  auto duration = [&](uint32_t from, uint32_t to) {
    // Masking the difference absorbs a counter wrap. With 8 valid bits, going from 250 to 4 gives
    // (4 - 250) & 255 = 10 ticks.
    const uint64_t elapsed = ((ticks[to] & mask) - (ticks[from] & mask)) & mask;
    // For example, 1000 ticks at a period of 52.08 give 52080 ns. A non-finite product is reported
    // as InfiniteDuration.
    const float nanoseconds = static_cast<float>(elapsed) * period;
    return std::isfinite(nanoseconds)
               ? absl::Nanoseconds(static_cast<double>(nanoseconds))
               : absl::InfiniteDuration();
  };
  out->emplace_back("Total Time", duration(kStartQuery, kEndQuery));
  for (uint32_t i = 0; i < tasks_.size(); ++i) {
    out->emplace_back(tasks_[i]->name,
                      duration(kFirstTaskQuery + i, kFirstTaskQuery + i + 1));
  }
  return absl::OkStatus();
}

}  // namespace

std::unique_ptr<InferenceContext> CreateInferenceContext(
    std::unique_ptr<const ObjectManager> object_manager,
    std::vector<UniqueVkHandle<vk::DeviceMemory>> memories,
    UniqueVkHandle<vk::DescriptorPool> descriptor_pool,
    UniqueVkHandle<vk::Sampler> sampler,
    std::vector<std::unique_ptr<GpuTask>> tasks,
    UniqueVkHandle<vk::CommandPool> command_pool,
    UniqueVkHandle<vk::CommandBuffer> command_buffer,
    ExecutionEnvironment& environment) {
  // Hands every resource to the implementation and returns it through the base interface.
  return std::make_unique<InferenceContextImpl>(
      std::move(object_manager), std::move(memories),
      std::move(descriptor_pool), std::move(sampler), std::move(tasks),
      std::move(command_pool), std::move(command_buffer), environment);
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
