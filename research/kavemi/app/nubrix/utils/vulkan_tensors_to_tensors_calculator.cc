/*
 * Reads each packet's Vulkan tensors back into CPU float32 tensors with the same shapes and order.
 * PlanReadBack first checks every input and packs their float data back to back in one staging
 * buffer. Process then builds the output tensors, and CopyToCpu records a transfer task that
 * copies each non-empty buffer to its offset, adds a transfer-to-host barrier, submits and waits,
 * and copies the mapped floats into the outputs in order. DeclareReadBackDependencies gives the
 * task runner the buffers the task writes and reads. Open must run before Process because it sets
 * service_ and pool_.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_tensors_to_tensors_calculator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/source_location.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_memory.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

absl::StatusOr<ReadBackPlan> PlanReadBack(
    absl::Span<const VulkanTensor> tensors) {
  ReadBackPlan plan;
  // Offsets grow in input order, so tensor i starts where tensors 0..i-1 end. Any failing tensor
  // returns an error right away, so a partial plan is never returned.
  for (size_t i = 0; i < tensors.size(); ++i) {
    const VulkanTensor& tensor = tensors[i];
    const tflite::gpu::BHWC& shape = tensor.shape;
    // This check comes first because the size check below dereferences the buffer.
    if (tensor.buffer == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrCat("Vulkan tensor ", i, " has no buffer"));
    }
    // Rejecting negative extents here keeps the products below non-negative.
    if (shape.b < 0 || shape.h < 0 || shape.w < 0 || shape.c < 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("Vulkan tensor ", i, " has a negative extent: ", shape.b,
                       "x", shape.h, "x", shape.w, "x", shape.c));
    }
    // Each extent is below 2^31, so the product of two fits; checked pairwise.
    const int64_t elements =
        int64_t{shape.b} * shape.h > std::numeric_limits<int32_t>::max() ||
                int64_t{shape.w} * shape.c > std::numeric_limits<int32_t>::max()
            ? std::numeric_limits<int64_t>::max()
            : shape.DimensionsProduct();
    // A pairwise product above int32 max made elements int64 max, so this test rejects that case
    // too. The test's 4096x4096x4096x3 passes the pairwise guard (16,777,216 and 12,288) and is
    // rejected here.
    if (elements > std::numeric_limits<int>::max()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Vulkan tensor ", i,
                       " has too many elements for a "
                       "CPU tensor"));
    }
    // Since elements is at most int max, four times it fits in 64 bits. Example: 1x2x2x3 gives 12
    // elements and 48 bytes.
    const uint64_t bytes = static_cast<uint64_t>(elements) * sizeof(float);
    // A larger buffer is accepted and only its first `bytes` are copied, as the test's 64-byte
    // buffer for a 48-byte shape shows.
    if (tensor.buffer->size() < bytes) {
      return absl::InvalidArgumentError(
          absl::StrCat("Vulkan tensor ", i, " needs ", bytes,
                       " bytes but its buffer holds ", tensor.buffer->size()));
    }
    // A zero-byte tensor still gets an entry, so offsets and sizes stay index-aligned with the
    // inputs. Example: 48 and 16 bytes give offsets 0 and 48 and a total of 64.
    plan.offsets.push_back(plan.total_bytes);
    plan.sizes.push_back(bytes);
    plan.total_bytes += bytes;
  }
  return plan;
}

void DeclareReadBackDependencies(
    orvanta::VulkanTask& task, absl::Span<const VulkanTensor> tensors,
    const ReadBackPlan& plan, std::shared_ptr<orvanta::VulkanBuffer> staging) {
  // The staging buffer is the task's only write target, written by transfer.
  task.DeclareWriteDependency(std::move(staging),
                              vk::PipelineStageFlagBits::eTransfer,
                              vk::AccessFlagBits::eTransferWrite);
  for (size_t i = 0; i < tensors.size(); ++i) {
    // Zero-byte tensors get no copy, so they are not declared. `plan` must come from PlanReadBack
    // on these same tensors, because sizes is indexed by i.
    if (plan.sizes[i] == 0) continue;
    task.DeclareReadDependency(tensors[i].buffer,
                               vk::PipelineStageFlagBits::eTransfer,
                               vk::AccessFlagBits::eTransferRead);
  }
}

class VulkanTensorsToTensorsCalculatorImpl
    : public orvanta::api2::NodeImpl<VulkanTensorsToTensorsCalculator> {
 public:
  // Only the Vulkan service is requested here; the ports come from the interface.
  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    cc->UseService(orvanta::kVulkanService);
    return absl::OkStatus();
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    service_ = &cc->Service(orvanta::kVulkanService).GetObject();
    // The pool allows one resource holder, and each CopyToCpu call takes one for its batch.
    pool_ = std::make_unique<orvanta::VulkanTaskResourcePool>(
        service_->GetContext(), /*max_resource_holders=*/1);
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // Captured once, so buffer creation, task allocation and submission in CopyToCpu all report
    // this Process call as their origin.
    const absl::SourceLocation location = absl::SourceLocation::current();
    const std::vector<VulkanTensor>& inputs = *kInTensors(cc);
    // Validation runs before any output is made or GPU work is recorded. A bad packet therefore
    // fails with INVALID_ARGUMENT and sends nothing.
    ASSIGN_OR_RETURN(const ReadBackPlan plan, PlanReadBack(inputs));
    auto outputs = std::make_unique<std::vector<orvanta::Tensor>>();
    // One output per input, in the same order as the plan entries that CopyToCpu walks.
    outputs->reserve(inputs.size());
    for (const VulkanTensor& input : inputs) {
      const tflite::gpu::BHWC& shape = input.shape;
      outputs->emplace_back(
          orvanta::Tensor::ElementType::kFloat32,
          orvanta::Tensor::Shape({shape.b, shape.h, shape.w, shape.c}));
    }
    // A staging buffer is requested only when there are bytes to copy, so a zero-sized buffer is
    // never created.
    if (plan.total_bytes > 0) {
      RETURN_IF_ERROR(CopyToCpu(inputs, plan, *outputs, location));
    } else {
      // Nothing to copy (no tensors, or only empty ones): no GPU work. The
      // empty tensors still count as written, so that readers may read.
      for (const orvanta::Tensor& output : *outputs) output.GetCpuWriteView();
    }
    kOutTensors(cc).Send(std::move(outputs));
    return absl::OkStatus();
  }

 private:
  absl::Status CopyToCpu(const std::vector<VulkanTensor>& inputs,
                         const ReadBackPlan& plan,
                         std::vector<orvanta::Tensor>& outputs,
                         absl::SourceLocation location) {
    // One host-readable buffer of total_bytes (positive here) holds every tensor.
    ASSIGN_OR_RETURN(
        std::shared_ptr<orvanta::VulkanBuffer> staging,
        service_->CreateBuffer(orvanta::VulkanMemoryUsage::kGpuToCpu, {},
                               vk::BufferUsageFlagBits::eTransferDst,
                               plan.total_bytes, location));
    orvanta::VulkanBatch batch(service_->GetContext(),
                               pool_->AllocateResourceHolder());
    ASSIGN_OR_RETURN(
        orvanta::VulkanTask task,
        batch.AllocateTask(orvanta::VulkanTaskType::kTransfer, location));
    DeclareReadBackDependencies(task, inputs, plan, staging);

    const vk::DispatchLoaderDynamic& dispatch =
        service_->GetContext().GetDispatch();
    const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
    // The buffer is recorded fresh on each call and submitted once.
    RET_CHECK_OK(::orvanta::StatusFromVulkan(command_buffer.begin(
        vk::CommandBufferBeginInfo().setFlags(
            vk::CommandBufferUsageFlagBits::eOneTimeSubmit),
        dispatch)));
    // Each copy reads from offset 0 of its source. Zero-byte entries are skipped because Vulkan
    // copy regions must have a non-zero size.
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (plan.sizes[i] == 0) continue;
      command_buffer.copyBuffer(
          inputs[i].buffer->buffer(), staging->buffer(),
          vk::BufferCopy(0, plan.offsets[i], plan.sizes[i]), dispatch);
    }
    // Within the task's own family: no ownership changes here.
    command_buffer.pipelineBarrier(
        vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost,
        {}, {},
        vk::BufferMemoryBarrier(
            vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead,
            VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, staging->buffer(),
            0, plan.total_bytes),
        {}, dispatch);
    // The barrier above covers the whole staging range from transfer writes to host reads. After
    // the wait below, the mapped memory holds the copied data.
    RET_CHECK_OK(::orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
    // Blocks until the GPU finishes; the staging buffer is read only after this returns.
    RETURN_IF_ERROR(
        service_->GetTaskRunner().SubmitTaskAndWait(std::move(task), location));

    // The status of the mapped read becomes the result of CopyToCpu.
    return staging->WithReadMappedBuffer<float>(
        [&](absl::Span<const float> floats) {
          // position walks the packed floats in the same order the plan laid them out, since
          // tensors sit with no gaps.
          size_t position = 0;
          for (orvanta::Tensor& output : outputs) {
            // The min keeps the copy inside the mapped span. Example: the first tensor of 1x2x2x3
            // takes 12 floats, and the next starts at position 12.
            const size_t count =
                std::min(floats.size() - position,
                         static_cast<size_t>(output.shape().num_elements()));
            // The write view is taken before the zero check, so tensors without elements also
            // count as written.
            auto view = output.GetCpuWriteView();
            if (count == 0) continue;
            std::memcpy(view.buffer<float>(), floats.data() + position,
                        count * sizeof(float));
            position += count;
          }
        });
  }

  // Set in Open; Process depends on it.
  orvanta::VulkanService* service_ = nullptr;
  std::unique_ptr<orvanta::VulkanTaskResourcePool> pool_;
};
// Makes the node available to graphs under its interface name.
ORV_REGISTER_NODE(VulkanTensorsToTensorsCalculatorImpl);

}  // namespace kavemi::nubrix
