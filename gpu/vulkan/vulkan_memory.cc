/*
 * Chooses Vulkan memory types. Each VulkanMemoryUsage maps to a list of property flag sets in
 * order of preference. FindVulkanMemoryTypeIndex picks the lowest memory type that a resource
 * allows and that has every requested flag. FindVulkanMemoryRequirementsForBuffer reads a buffer's
 * requirements and tries the flag sets in order, returning the first that matches together with
 * the chosen index and flags.
 */
#include "gpu/vulkan/vulkan_memory.h"

#include "absl/status/status.h"
#include "gpu/vulkan/vulkan_status.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using Flags = vk::MemoryPropertyFlags;
using Bits = vk::MemoryPropertyFlagBits;

constexpr Flags kHostVisibleCoherent =
    Flags(Bits::eHostVisible) | Bits::eHostCoherent;

// Sets earlier in each array are tried first. For example, CPU-to-GPU memory prefers a type that
// is also device-local, then one that is host-cached, then any host-visible coherent type.
const Flags kCpuToGpuFlags[] = {
    kHostVisibleCoherent | Bits::eDeviceLocal,
    kHostVisibleCoherent | Bits::eHostCached,
    kHostVisibleCoherent,
};
const Flags kGpuToCpuFlags[] = {
    kHostVisibleCoherent | Bits::eHostCached,
    kHostVisibleCoherent,
};
const Flags kGpuOnlyFlags[] = {Flags(Bits::eDeviceLocal)};

absl::Status NoMatchingMemoryType() {
  return absl::NotFoundError("Vulkan: No matching memory type");
}

}  // namespace

absl::Span<const vk::MemoryPropertyFlags> GetVulkanMemoryPropertyFlagsForUsage(
    VulkanMemoryUsage usage) {
  switch (usage) {
    case VulkanMemoryUsage::kCpuToGpu:
      return kCpuToGpuFlags;
    case VulkanMemoryUsage::kGpuToCpu:
      return kGpuToCpuFlags;
    case VulkanMemoryUsage::kGpuOnly:
      return kGpuOnlyFlags;
  }
  // An enum value outside the three cases gives an empty span.
  // FindVulkanMemoryRequirementsForBuffer then tries nothing and returns NotFound.
  return {};
}

absl::StatusOr<uint32_t> FindVulkanMemoryTypeIndex(
    const VulkanContext& context, uint32_t memory_type_bits,
    vk::MemoryPropertyFlags flags) {
  const vk::PhysicalDeviceMemoryProperties properties =
      context.GetPhysicalDevice().getMemoryProperties(context.GetDispatch());
  // A type must be allowed by the mask and carry all of `flags`; extra flags are fine. For
  // example, with mask 0b0110 only types 1 and 2 are checked, and the lower one that qualifies is
  // returned.
  for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
    if ((memory_type_bits & (1u << i)) &&
        (properties.memoryTypes[i].propertyFlags & flags) == flags) {
      return i;
    }
  }
  return NoMatchingMemoryType();
}

absl::StatusOr<VulkanMemoryRequirements> FindVulkanMemoryRequirementsForBuffer(
    const VulkanContext& context, vk::Buffer buffer,
    absl::Span<const vk::MemoryPropertyFlags> flag_sets) {
  VulkanMemoryRequirements result;
  result.requirements = context.GetDevice().getBufferMemoryRequirements(
      buffer, context.GetDispatch());
  // Preference beats type order: a match for an earlier set is returned even if a later set would
  // match a lower index.
  for (vk::MemoryPropertyFlags flags : flag_sets) {
    absl::StatusOr<uint32_t> index = FindVulkanMemoryTypeIndex(
        context, result.requirements.memoryTypeBits, flags);
    if (index.ok()) {
      result.memory_type_index = *index;
      result.memory_property_flags = flags;
      return result;
    }
  }
  return NoMatchingMemoryType();
}

absl::StatusOr<VulkanMemoryRequirements> FindVulkanMemoryRequirementsForBuffer(
    const VulkanContext& context, const vk::BufferCreateInfo& create_info,
    absl::Span<const vk::MemoryPropertyFlags> flag_sets) {
  // If the temporary buffer cannot be created, its status is returned. Otherwise the buffer is
  // destroyed when this call returns, after its requirements have been read.
  ASSIGN_OR_RETURN(vk::UniqueBuffer buffer,
                   StatusOrFromVulkan(context.GetDevice().createBufferUnique(
                       create_info, nullptr, context.GetDispatch())));
  return FindVulkanMemoryRequirementsForBuffer(context, *buffer, flag_sets);
}

}  // namespace orvanta
