#ifndef GPU_VULKAN_VULKAN_DEBUG_NAME_H_
#define GPU_VULKAN_VULKAN_DEBUG_NAME_H_

#include <cstdint>

#include "compat/source_location.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace orvanta {

// Names the object "<file>:<line>" of `location` for debugging tools; true
// when a name was set, which needs "VK_EXT_debug_utils" on the instance.
// Thread-safe.
bool VulkanSetDebugName(const VulkanContext& context, vk::ObjectType type,
                        uint64_t handle, absl::SourceLocation location);

// The 64-bit form of a handle that debug names and object reports take.
template <typename Handle>
uint64_t VulkanHandleAsUint64(Handle handle) {
  return reinterpret_cast<uint64_t>(
      static_cast<typename Handle::CType>(handle));
}

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_DEBUG_NAME_H_
