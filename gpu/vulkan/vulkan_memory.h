#ifndef GPU_VULKAN_VULKAN_MEMORY_H_
#define GPU_VULKAN_VULKAN_MEMORY_H_

#include <cstdint>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace orvanta {

// Where a resource's memory should live, by who reads and writes it.
enum class VulkanMemoryUsage : uint32_t {
  kCpuToGpu = 0,
  kGpuToCpu = 1,
  kGpuOnly = 2,
};

// The memory property flag sets for `usage`, most preferred first. Every set
// with host-visible also has host-coherent.
absl::Span<const vk::MemoryPropertyFlags> GetVulkanMemoryPropertyFlagsForUsage(
    VulkanMemoryUsage usage);

struct VulkanMemoryRequirements {
  vk::MemoryRequirements requirements;
  uint32_t memory_type_index = 0;
  // The flag set that produced the choice.
  vk::MemoryPropertyFlags memory_property_flags;
};

// The lowest memory type allowed by `memory_type_bits` that has all `flags`.
absl::StatusOr<uint32_t> FindVulkanMemoryTypeIndex(
    const VulkanContext& context, uint32_t memory_type_bits,
    vk::MemoryPropertyFlags flags);

// The memory for `buffer` from the first flag set that some allowed memory
// type has.
absl::StatusOr<VulkanMemoryRequirements> FindVulkanMemoryRequirementsForBuffer(
    const VulkanContext& context, vk::Buffer buffer,
    absl::Span<const vk::MemoryPropertyFlags> flag_sets);
// The same for a buffer that does not exist yet: a temporary one is made from
// `create_info` and destroyed again.
absl::StatusOr<VulkanMemoryRequirements> FindVulkanMemoryRequirementsForBuffer(
    const VulkanContext& context, const vk::BufferCreateInfo& create_info,
    absl::Span<const vk::MemoryPropertyFlags> flag_sets);

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_MEMORY_H_
