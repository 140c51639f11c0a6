#ifndef SORVANE_PELKAR_VULKAN_OPERATION_H_
#define SORVANE_PELKAR_VULKAN_OPERATION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/pelkar/environment.h"
#include "sorvane/pelkar/util.h"
#include "sorvane/pelkar/vulkan_arguments.h"
#include "sorvane/pelkar/vulkan_spatial_tensor.h"

namespace sorvane {
namespace pelkar {

// One kernel object of the engine as one Vulkan compute dispatch: its GLSL
// finished and compiled to SPIR-V, its work-group size tuned on the GPU and
// passed as specialization constants 0 to 2, its pipeline, and the barriers
// recorded before it. Move-only; built and recorded on one thread.
class VulkanOperation {
 public:
  explicit VulkanOperation(std::unique_ptr<GPUOperation> operation);
  VulkanOperation(VulkanOperation&& other) noexcept;
  VulkanOperation& operator=(VulkanOperation&& other) noexcept;
  VulkanOperation(const VulkanOperation&) = delete;
  VulkanOperation& operator=(const VulkanOperation&) = delete;
  ~VulkanOperation() { Release(); }

  void Release();

  // Makes the argument objects and finishes the kernel text; the generic
  // arguments then drop their contents.
  absl::Status InitArgs(Environment* environment);
  // For an operation restored with its program: uploads go to `staging`.
  absl::Status InitArgsDeserialized(Environment* environment,
                                    StagingBuffer* staging);
  absl::Status SetSrcTensor(VulkanSpatialTensor* tensor, int index);
  absl::Status SetDstTensor(VulkanSpatialTensor* tensor, int index);

  absl::Status UpdateParams();
  // Bindings, SPIR-V, tuning and pipeline.
  absl::Status Assemble(Environment* environment, TuningType tuning_type);
  absl::Status CompileToSpirV(const GpuInfo& gpu_info);
  absl::Status Tune(const GpuInfo& gpu_info, TuningType tuning_type,
                    Environment* environment);
  absl::Status CompilePipeline(VkDevice device, VkPipelineCache cache);
  // Rebuilds the barriers from the tensors' recorded layouts and advances
  // those layouts.
  void BuildBarriers();
  // Records the barriers, the bindings and the dispatch. Every dispatch
  // first waits for the shader writes recorded before it (a global memory
  // barrier: tensors sharing memory under different buffers are ordered
  // too). FailedPrecondition, with nothing recorded, without a pipeline.
  absl::Status AddToCommandBuffer(VkCommandBuffer command_buffer);
  // The pipelines made by the operations of one restore, by program,
  // work-group size and layout shape.
  using PipelineShare =
      std::map<std::vector<uint32_t>, std::shared_ptr<VkPipeline_T>>;
  // Pipeline of an operation restored with its SPIR-V and work-group size;
  // the SPIR-V is validated first. With `share`, an operation equal to an
  // earlier one in program, work-group size and layout shape takes its
  // pipeline, which the driver then compiles once.
  absl::Status RestoreDeserialized(Environment* environment,
                                   PipelineShare* share = nullptr);
  // Refuses a component below 1 or beyond the device's limits (known once
  // the arguments are made); the operation then keeps its size.
  absl::Status SetWorkGroupSize(const Vec3<int>& work_group_size);

  GPUOperation& operation() { return *operation_; }
  const GPUOperation& operation() const { return *operation_; }
  const std::vector<uint32_t>& spirv() const { return spirv_; }
  void set_spirv(std::vector<uint32_t> spirv) { spirv_ = std::move(spirv); }
  uint64_t fingerprint() const { return fingerprint_; }
  VkPipeline pipeline() const { return pipeline_.get(); }
  const VulkanArguments& arguments() const { return arguments_; }
  VulkanArguments& mutable_arguments() { return arguments_; }
  const std::vector<VkBufferMemoryBarrier>& buffer_barriers() const {
    return buffer_barriers_;
  }
  const std::vector<VkImageMemoryBarrier>& image_barriers() const {
    return image_barriers_;
  }

 private:
  void KeepLimits(const GpuInfo& gpu_info);
  absl::Status UpdateBindings();
  // A new refusal: the message names the operation.
  absl::Status Refusal(absl::StatusCode code, absl::string_view message) const;

  // What the pipeline is made from and may be shared by.
  std::vector<uint32_t> PipelineKey() const;

  std::unique_ptr<GPUOperation> operation_;
  // Shared by the operations of one context that have the same key; the
  // last to go destroys it.
  std::shared_ptr<VkPipeline_T> pipeline_;
  VkDevice device_ = VK_NULL_HANDLE;
  VulkanArguments arguments_;
  std::vector<uint32_t> spirv_;
  uint64_t fingerprint_ = 0;
  std::vector<VkBufferMemoryBarrier> buffer_barriers_;
  std::vector<VkImageMemoryBarrier> image_barriers_;
  // The device's work-group limits, from the environment the arguments were
  // made with; 0 while unknown.
  Vec3<int> max_work_group_size_ = Vec3<int>(0, 0, 0);
  int max_work_group_total_size_ = 0;
  bool scalar_block_layout_ = false;
};

// The fastest of `timestamps.size() - 1` candidates timed back to back
// (candidate i between timestamps i and i + 1), with `period` nanoseconds
// per tick and `valid_bits` meaningful bits. Candidate 0 unless some time
// is finite and strictly smaller; nothing is measured without valid bits or
// with a period that is not a finite positive number.
int PickFastestCandidate(absl::Span<const uint64_t> timestamps, float period,
                         uint32_t valid_bits);

// Times every candidate in one submission and writes the winner's index.
absl::Status GetBestDispatchIndex(
    absl::Span<const GPUOperation::DispatchInfo> dispatches,
    Environment* environment, VkShaderModule shader_module,
    const VulkanArguments& arguments,
    absl::Span<const VkBufferMemoryBarrier> buffer_barriers,
    absl::Span<const VkImageMemoryBarrier> image_barriers, int* best_index);

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_VULKAN_OPERATION_H_
