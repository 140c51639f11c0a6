/*
 * Gives a Vulkan object a debug name made of a source file and line, when the instance has the
 * debug utils extension enabled, and reports whether the name was set.
 */
#include "gpu/vulkan/vulkan_debug_name.h"

#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "gpu/vulkan/vulkan_status.h"

namespace orvanta {

bool VulkanSetDebugName(const VulkanContext& context, vk::ObjectType type,
                        uint64_t handle, absl::SourceLocation location) {
  const absl::Span<const std::string> extensions =
      context.GetEnabledInstanceExtensions();
  // Naming needs the debug utils extension, so without it the device is never called and false
  // comes back.
  if (std::find(extensions.begin(), extensions.end(), "VK_EXT_debug_utils") ==
      extensions.end()) {
    return false;
  }
  const std::string name =
      absl::StrCat(location.file_name(), ":", location.line());
  const vk::Result result = context.GetDevice().setDebugUtilsObjectNameEXT(
      vk::DebugUtilsObjectNameInfoEXT(type, handle, name.c_str()),
      context.GetDispatch());
  if (result != vk::Result::eSuccess) {
    // A name only helps debugging tools; its failure must not stop the work.
    LOG(WARNING) << "Could not name Vulkan object " << name << ": "
                 << StatusFromVulkan(result);
    return false;
  }
  return true;
}

}  // namespace orvanta
