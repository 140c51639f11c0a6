/*
 * Moves float values between the host and a device vk::Buffer through a temporary host-visible
 * staging buffer, storing each element as 4-byte float or 2-byte half. WriteGraphBuffer encodes
 * the values into mapped staging memory, then CopyAndWait records a barrier-fenced copy into the
 * graph buffer and waits for it. ReadGraphBuffer runs that copy in the other direction first and
 * decodes the mapped staging memory only afterwards. Each call creates its own Staging (command
 * pool, command buffer, buffer and memory) and releases it when that object leaves scope. Because
 * CopyAndWait drains the compute queue, each call returns only after the GPU copy has finished.
 */
#include "delegates/gpu/vulkan/testing/graph_buffer.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/types.h"
#include "delegates/gpu/vulkan/object_manager.h"
#include "delegates/gpu/vulkan/vulkan_result.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// A host-visible buffer with its memory, and a command buffer to copy with.
struct Staging {
  // Owns the pool; the command buffer below is allocated from it and is not freed separately.
  UniqueVkHandle<vk::CommandPool> command_pool;
  vk::CommandBuffer command_buffer;
  UniqueVkHandle<vk::Buffer> buffer;
  UniqueVkHandle<vk::DeviceMemory> memory;
};

// Bytes per stored element; any data type other than FLOAT32 or FLOAT16 is rejected, and callers
// check this before returning early on empty input.
absl::Status ElementBytes(DataType data_type, size_t* out) {
  switch (data_type) {
    case DataType::FLOAT32:
      *out = 4;
      return absl::OkStatus();
    case DataType::FLOAT16:
      *out = 2;
      return absl::OkStatus();
    default:
      return absl::InvalidArgumentError(absl::StrCat(
          "Graph buffers of data type ", static_cast<int>(data_type),
          " are not supported"));
  }
}

// Each handle is moved into staging as soon as it exists, so an early error return leaves what was
// already created to be destroyed with the Staging.
absl::Status MakeStaging(const ExecutionEnvironment& environment,
                         uint64_t bytes, Staging* staging) {
  const vk::DispatchLoaderDynamic& d = environment.dispatch();
  const vk::Device device = environment.device();
  const vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic> destroy(
      device, nullptr, d);
  // A command buffer from this pool may only be submitted to queues of this queue family.
  const vk::CommandPoolCreateInfo pool_info({},
                                            environment.queue_family_index());
  vk::CommandPool pool;
  if (vk::Result r = device.createCommandPool(&pool_info, nullptr, &pool, d);
      r != vk::Result::eSuccess) {
    return VkResultToStatus(r);
  }
  staging->command_pool = UniqueVkHandle<vk::CommandPool>(pool, destroy);
  const vk::CommandBufferAllocateInfo allocate_info(
      pool, vk::CommandBufferLevel::ePrimary, 1);
  // Freed with the pool.
  if (vk::Result r = device.allocateCommandBuffers(
          &allocate_info, &staging->command_buffer, d);
      r != vk::Result::eSuccess) {
    return VkResultToStatus(r);
  }
  // One buffer serves both directions: a copy source when writing to the graph and a copy
  // destination when reading from it.
  const vk::BufferCreateInfo buffer_info(
      {}, bytes,
      vk::BufferUsageFlagBits::eTransferSrc |
          vk::BufferUsageFlagBits::eTransferDst);
  vk::Buffer buffer;
  if (vk::Result r = device.createBuffer(&buffer_info, nullptr, &buffer, d);
      r != vk::Result::eSuccess) {
    return VkResultToStatus(r);
  }
  staging->buffer = UniqueVkHandle<vk::Buffer>(buffer, destroy);
  const vk::MemoryRequirements requirements =
      device.getBufferMemoryRequirements(buffer, d);
  const vk::PhysicalDeviceMemoryProperties properties =
      environment.physical_device().getMemoryProperties(d);
  const vk::MemoryPropertyFlags wanted =
      vk::MemoryPropertyFlagBits::eHostVisible |
      vk::MemoryPropertyFlagBits::eHostCoherent;
  // memoryTypeCount marks "none found"; the loop takes the first type allowed by memoryTypeBits
  // that is both host-visible and host-coherent, so memoryTypeBits 0b0110 considers only types 1
  // and 2.
  uint32_t type = properties.memoryTypeCount;
  for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
    if ((requirements.memoryTypeBits & (1u << i)) != 0 &&
        (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
      type = i;
      break;
    }
  }
  if (type == properties.memoryTypeCount) {
    return absl::NotFoundError("No host-visible memory for a staging buffer");
  }
  // The allocation size follows the buffer's requirements, which may be larger than the bytes
  // asked for.
  const vk::MemoryAllocateInfo memory_info(requirements.size, type);
  vk::DeviceMemory memory;
  if (vk::Result r = device.allocateMemory(&memory_info, nullptr, &memory, d);
      r != vk::Result::eSuccess) {
    return VkResultToStatus(r);
  }
  staging->memory = UniqueVkHandle<vk::DeviceMemory>(
      memory, vk::ObjectFree<vk::Device, vk::DispatchLoaderDynamic>(
                  device, nullptr, d));
  // The buffer is bound at offset 0, so the mapped bytes line up with the copy region.
  return VkResultToStatus(device.bindBufferMemory(buffer, memory, 0, d));
}

// Maps the first bytes of memory, lets fn read or write them, then unmaps; coherent memory needs
// no flush or invalidate around this.
absl::Status WithMapped(const ExecutionEnvironment& environment,
                        vk::DeviceMemory memory, uint64_t bytes,
                        const std::function<void(uint8_t*)>& fn) {
  const vk::DispatchLoaderDynamic& d = environment.dispatch();
  void* mapped = nullptr;
  if (vk::Result r =
          environment.device().mapMemory(memory, 0, bytes, {}, &mapped, d);
      r != vk::Result::eSuccess) {
    return VkResultToStatus(r);
  }
  fn(static_cast<uint8_t*>(mapped));
  environment.device().unmapMemory(memory, d);
  return absl::OkStatus();
}

// Records the copy between the graph buffer and the staging buffer,
// fenced by compute work on the graph buffer's side, and runs it.
absl::Status CopyAndWait(ExecutionEnvironment& environment,
                         const Staging& staging, vk::Buffer graph_buffer,
                         uint64_t bytes, bool to_graph) {
  const vk::DispatchLoaderDynamic& d = environment.dispatch();
  const vk::CommandBuffer cb = staging.command_buffer;
  const vk::CommandBufferBeginInfo begin_info(
      vk::CommandBufferUsageFlagBits::eOneTimeSubmit);
  // One-time submit fits here, because each Staging's command buffer is recorded and submitted
  // once.
  if (vk::Result r = cb.begin(&begin_info, d); r != vk::Result::eSuccess) {
    return VkResultToStatus(r);
  }
  const vk::AccessFlags shader_access =
      vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite;
  const vk::AccessFlags transfer_access =
      to_graph ? vk::AccessFlagBits::eTransferWrite
               : vk::AccessFlagBits::eTransferRead;
  // Compute work before the copy is done with the buffer (write-after-read
  // as well as read-after-write).
  const vk::BufferMemoryBarrier before(
      shader_access, transfer_access, VK_QUEUE_FAMILY_IGNORED,
      VK_QUEUE_FAMILY_IGNORED, graph_buffer, 0, VK_WHOLE_SIZE);
  cb.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                     vk::PipelineStageFlagBits::eTransfer, {}, nullptr,
                     before, nullptr, d);
  // Both offsets are 0, so only the first bytes of the graph buffer are written or read.
  const vk::BufferCopy region(0, 0, bytes);
  if (to_graph) {
    cb.copyBuffer(staging.buffer.get(), graph_buffer, region, d);
    // Makes the copied data visible to compute shaders that later read or write the graph buffer.
    const vk::BufferMemoryBarrier after(
        vk::AccessFlagBits::eTransferWrite, shader_access,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, graph_buffer, 0,
        VK_WHOLE_SIZE);
    cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                       vk::PipelineStageFlagBits::eComputeShader, {}, nullptr,
                       after, nullptr, d);
  } else {
    cb.copyBuffer(graph_buffer, staging.buffer.get(), region, d);
    // Makes the transfer write visible to host reads, which WithMapped performs after the queue
    // drains.
    const vk::BufferMemoryBarrier after(
        vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
        staging.buffer.get(), 0, VK_WHOLE_SIZE);
    cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                       vk::PipelineStageFlagBits::eHost, {}, nullptr, after,
                       nullptr, d);
  }
  if (vk::Result r = cb.end(d); r != vk::Result::eSuccess) {
    return VkResultToStatus(r);
  }
  // Draining the queue before returning lets the caller map the staging memory and then destroy it
  // while no GPU work still uses it.
  RETURN_IF_ERROR(environment.SubmitToComputeQueue(cb));
  return environment.DrainComputeQueue();
}

}  // namespace

absl::Status WriteGraphBuffer(ExecutionEnvironment& environment,
                              vk::Buffer buffer, DataType data_type,
                              absl::Span<const float> values) {
  size_t element_bytes;
  RETURN_IF_ERROR(ElementBytes(data_type, &element_bytes));
  // Empty input returns without creating any Vulkan objects.
  if (values.empty()) return absl::OkStatus();
  // For example, 1000 FLOAT16 values take 2000 bytes, and the same values as FLOAT32 take 4000.
  const uint64_t bytes = values.size() * element_bytes;
  Staging staging;
  RETURN_IF_ERROR(MakeStaging(environment, bytes, &staging));
  RETURN_IF_ERROR(WithMapped(
      environment, staging.memory.get(), bytes, [&](uint8_t* mapped) {
        for (size_t i = 0; i < values.size(); ++i) {
          if (data_type == DataType::FLOAT16) {
            // Each float is converted to 16-bit half bits and stored at 2 bytes per element.
            const uint16_t bits = half::FloatToBits(values[i]);
            std::memcpy(mapped + 2 * i, &bits, 2);
          } else {
            std::memcpy(mapped + 4 * i, &values[i], 4);
          }
        }
      }));
  // The staging memory is already filled and unmapped before the copy into the graph buffer is
  // recorded.
  return CopyAndWait(environment, staging, buffer, bytes, /*to_graph=*/true);
}

absl::Status ReadGraphBuffer(ExecutionEnvironment& environment,
                             vk::Buffer buffer, DataType data_type,
                             size_t count, std::vector<float>* values) {
  size_t element_bytes;
  RETURN_IF_ERROR(ElementBytes(data_type, &element_bytes));
  // values is cleared first, so the output holds nothing from earlier use and stays empty on an
  // early error.
  values->clear();
  if (count == 0) return absl::OkStatus();
  const uint64_t bytes = count * element_bytes;
  Staging staging;
  RETURN_IF_ERROR(MakeStaging(environment, bytes, &staging));
  // The copy must finish before mapping, otherwise the host would decode bytes the GPU has not yet
  // written.
  RETURN_IF_ERROR(
      CopyAndWait(environment, staging, buffer, bytes, /*to_graph=*/false));
  // values is sized before mapping so the decoder writes straight into place; if mapping fails,
  // values is left holding count zeros.
  values->resize(count);
  return WithMapped(environment, staging.memory.get(), bytes,
                    [&](const uint8_t* mapped) {
                      for (size_t i = 0; i < count; ++i) {
                        if (data_type == DataType::FLOAT16) {
                          uint16_t bits;
                          std::memcpy(&bits, mapped + 2 * i, 2);
                          (*values)[i] = half::BitsToFloat(bits);
                        } else {
                          std::memcpy(&(*values)[i], mapped + 4 * i, 4);
                        }
                      }
                    });
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
