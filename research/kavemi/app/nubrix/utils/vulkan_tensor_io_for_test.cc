/*
 * Moves floats between host vectors and Vulkan storage buffers for tests that run outside a graph.
 * UploadVulkanTensor writes a vector into a new host-visible buffer and pairs that buffer with the
 * shape. ReadVulkanTensors lays every tensor out in one staging buffer by the plan from
 * PlanReadBack and declares its dependencies through DeclareReadBackDependencies. It then records
 * all copies in a single transfer task, waits for it, and splits the mapped staging memory back
 * into one vector per tensor.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_tensor_io_for_test.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensors_to_tensors_calculator.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

absl::StatusOr<VulkanTensor> UploadVulkanTensor(
    orvanta::VulkanService& service, const tflite::gpu::BHWC& shape,
    const std::vector<float>& values) {
  // The count must match the shape exactly: BHWC(1, 2, 2, 3) takes 12 floats, so 11 or 13 are
  // refused.
  if (static_cast<int64_t>(values.size()) != shape.DimensionsProduct()) {
    return absl::InvalidArgumentError(
        absl::StrCat(values.size(), " floats for a tensor of ",
                     shape.DimensionsProduct(), " elements"));
  }
  // Vulkan refuses zero-byte buffers, so a shape with no elements still gets one float of storage.
  // Transfer-source usage lets ReadVulkanTensors copy out of the buffer.
  ASSIGN_OR_RETURN(
      std::shared_ptr<orvanta::VulkanBuffer> buffer,
      service.CreateBuffer(
          orvanta::VulkanMemoryUsage::kCpuToGpu, {},
          vk::BufferUsageFlagBits::eStorageBuffer |
              vk::BufferUsageFlagBits::eTransferSrc,
          std::max<uint64_t>(values.size() * sizeof(float), sizeof(float))));
  RETURN_IF_ERROR(
      buffer->WithWriteMappedBuffer<float>([&](absl::Span<float> floats) {
        std::copy(values.begin(), values.end(), floats.begin());
      }));
  return VulkanTensor{std::move(buffer), shape};
}

absl::StatusOr<std::vector<std::vector<float>>> ReadVulkanTensors(
    orvanta::VulkanService& service, const std::vector<VulkanTensor>& tensors) {
  ASSIGN_OR_RETURN(const ReadBackPlan plan, PlanReadBack(tensors));
  std::vector<std::vector<float>> floats(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    // Each vector is sized from the plan's byte count at four bytes per float, so a tensor with
    // nothing to copy comes back empty.
    floats[i].resize(plan.sizes[i] / sizeof(float));
  }
  // With nothing to copy, no staging buffer or task is made.
  if (plan.total_bytes == 0) return floats;
  ASSIGN_OR_RETURN(
      std::shared_ptr<orvanta::VulkanBuffer> staging,
      service.CreateBuffer(orvanta::VulkanMemoryUsage::kGpuToCpu, {},
                           vk::BufferUsageFlagBits::eTransferDst,
                           plan.total_bytes));
  const orvanta::VulkanContext& context = service.GetContext();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  orvanta::VulkanTaskResourcePool pool(context, 1);
  orvanta::VulkanBatch batch(context, pool.AllocateResourceHolder());
  ASSIGN_OR_RETURN(orvanta::VulkanTask task,
                   batch.AllocateTask(orvanta::VulkanTaskType::kTransfer));
  DeclareReadBackDependencies(task, tensors, plan, staging);
  const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
  RETURN_IF_ERROR(orvanta::StatusFromVulkan(
      command_buffer.begin(vk::CommandBufferBeginInfo(), dispatch)));
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (plan.sizes[i] == 0) continue;
    command_buffer.copyBuffer(tensors[i].buffer->buffer(), staging->buffer(),
                              vk::BufferCopy(0, plan.offsets[i], plan.sizes[i]),
                              dispatch);
  }
  // Makes the transfer writes to staging visible to host reads; without it the mapped read below
  // could see stale memory.
  command_buffer.pipelineBarrier(
      vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost,
      {}, {},
      vk::BufferMemoryBarrier(vk::AccessFlagBits::eTransferWrite,
                              vk::AccessFlagBits::eHostRead,
                              VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                              staging->buffer(), 0, plan.total_bytes),
      {}, dispatch);
  RETURN_IF_ERROR(orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
  // Blocks until the copies finish, so the staging buffer can be read right after.
  RETURN_IF_ERROR(service.GetTaskRunner().SubmitTaskAndWait(std::move(task)));
  RETURN_IF_ERROR(
      staging->WithReadMappedBuffer<float>([&](absl::Span<const float> all) {
        for (size_t i = 0; i < tensors.size(); ++i) {
          // Plan offsets are in bytes while `all` counts floats, hence the division.
          std::memcpy(floats[i].data(),
                      all.data() + plan.offsets[i] / sizeof(float),
                      plan.sizes[i]);
        }
      }));
  return floats;
}

}  // namespace kavemi::nubrix
