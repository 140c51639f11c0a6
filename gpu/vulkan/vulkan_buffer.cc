/*
 * Creates Vulkan buffers with their own memory. CreateBufferInternal creates the buffer, finds a
 * memory type for it, allocates and binds that memory at offset 0, and maps it when it is
 * host-visible. The VulkanBuffer built from these parts owns both handles and records the flags
 * the memory actually has. Reuse and UpdateDebugName renew its state and names. SyncIfNotCoherent
 * flushes or invalidates the whole allocation only when the memory is not host-coherent.
 */
#include "gpu/vulkan/vulkan_buffer.h"

#include <utility>

#include "gpu/vulkan/vulkan_debug_name.h"
#include "gpu/vulkan/vulkan_memory.h"
#include "gpu/vulkan/vulkan_status.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Each step's unique handle frees what was made so far if a later step fails. Binding needs the
// buffer to exist and its requirements to be known, which sets this order.
absl::StatusOr<std::unique_ptr<VulkanBuffer>> CreateBufferInternal(
    const VulkanContext& context, const vk::BufferCreateInfo& create_info,
    absl::Span<const vk::MemoryPropertyFlags> flag_sets,
    absl::SourceLocation location) {
  const vk::Device device = context.GetDevice();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  ASSIGN_OR_RETURN(vk::UniqueBuffer buffer,
                   StatusOrFromVulkan(device.createBufferUnique(
                       create_info, nullptr, dispatch)));
  ASSIGN_OR_RETURN(
      const VulkanMemoryRequirements requirements,
      FindVulkanMemoryRequirementsForBuffer(context, *buffer, flag_sets));
  ASSIGN_OR_RETURN(
      vk::UniqueDeviceMemory memory,
      StatusOrFromVulkan(device.allocateMemoryUnique(
          vk::MemoryAllocateInfo(requirements.requirements.size,
                                 requirements.memory_type_index),
          nullptr, dispatch)));
  // Bound at offset 0; the allocation was made from the buffer's own requirements.
  RET_CHECK_OK(::orvanta::StatusFromVulkan(
      device.bindBufferMemory(buffer.get(), memory.get(), 0, dispatch)));
  void* mapped = nullptr;
  const vk::MemoryPropertyFlags flags = requirements.memory_property_flags;
  // Only host-visible memory is mapped; otherwise `mapped` stays null and GetMappedSpan returns
  // FAILED_PRECONDITION.
  if (flags & vk::MemoryPropertyFlagBits::eHostVisible) {
    // Memory that is not host-coherent is flushed and invalidated whole,
    // which needs a mapping to the end of the allocation.
    const vk::DeviceSize map_size =
        (flags & vk::MemoryPropertyFlagBits::eHostCoherent) ? create_info.size
                                                            : VK_WHOLE_SIZE;
    ASSIGN_OR_RETURN(mapped, StatusOrFromVulkan(device.mapMemory(
                                 *memory, 0, map_size, {}, dispatch)));
  }
  // The buffer records the flags of the memory type actually found, not those asked for. Its size
  // is the requested size, not the possibly larger allocation.
  return std::make_unique<VulkanBuffer>(context, std::move(memory),
                                        std::move(buffer), create_info.size,
                                        mapped, flags, location);
}

}  // namespace

absl::StatusOr<std::unique_ptr<VulkanBuffer>> VulkanBuffer::Create(
    const VulkanContext& context, vk::MemoryPropertyFlags memory_flags,
    const vk::BufferCreateInfo& create_info, absl::SourceLocation location) {
  // One flag set, so the memory must have all of `memory_flags`.
  return CreateBufferInternal(context, create_info, {memory_flags}, location);
}

VulkanBuffer::VulkanBuffer(const VulkanContext& context,
                           vk::UniqueDeviceMemory memory,
                           vk::UniqueBuffer buffer, uint64_t size, void* mapped,
                           vk::MemoryPropertyFlags memory_flags,
                           absl::SourceLocation location)
    : context_(context),
      memory_(std::move(memory)),
      buffer_(std::move(buffer)),
      size_(size),
      mapped_(mapped),
      memory_flags_(memory_flags) {
  // The buffer and its memory are named after the creation site.
  UpdateDebugName(location);
}

void VulkanBuffer::Reuse(absl::SourceLocation location) {
  // Only the state is renewed: the mapping and contents stay for the next holder.
  resource_state_ = VulkanResourceState();
  UpdateDebugName(location);
}

void VulkanBuffer::UpdateDebugName(absl::SourceLocation location) {
  VulkanSetDebugName(context_, vk::ObjectType::eBuffer,
                     VulkanHandleAsUint64(*buffer_), location);
  // Memory is named only when a memory handle is held.
  if (memory_) {
    VulkanSetDebugName(context_, vk::ObjectType::eDeviceMemory,
                       VulkanHandleAsUint64(*memory_), location);
  }
}

// Coherent memory needs no sync, so this returns OK at once. Otherwise the range from offset 0 to
// VK_WHOLE_SIZE is used, which is why such memory was mapped with VK_WHOLE_SIZE.
absl::Status VulkanBuffer::SyncIfNotCoherent(bool flush) const {
  if (memory_flags_ & vk::MemoryPropertyFlagBits::eHostCoherent) {
    return absl::OkStatus();
  }
  const vk::MappedMemoryRange range(*memory_, 0, VK_WHOLE_SIZE);
  const vk::Device device = context_.GetDevice();
  return StatusFromVulkan(
      flush ? device.flushMappedMemoryRanges(range, context_.GetDispatch())
            : device.invalidateMappedMemoryRanges(range,
                                                  context_.GetDispatch()));
}

}  // namespace orvanta
