#ifndef GPU_VULKAN_VULKAN_HPP_H_
#define GPU_VULKAN_VULKAN_HPP_H_

// The one way into the Vulkan C++ bindings: every file of the Vulkan layer
// includes them through here, so all translation units agree on the mode.
//
// - No prototypes and no default dispatcher: every call names the dispatch
//   table of the context it works on (VulkanContext::GetDispatch), nothing
//   links against the loader, and no process-wide table exists to overwrite.
// - No exceptions: calls return vk::Result / vk::ResultValue, which the layer
//   turns into statuses (StatusFromVulkan); an error result is never asserted
//   on, because what a driver reports is not a broken invariant of ours.

#define VK_NO_PROTOTYPES
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#define VULKAN_HPP_NO_DEFAULT_DISPATCHER
#define VULKAN_HPP_NO_EXCEPTIONS
#define VULKAN_HPP_ASSERT_ON_RESULT(condition)
#define VULKAN_HPP_ENABLE_DYNAMIC_LOADER_TOOL 0

#include <vulkan/vulkan.hpp>  // IWYU pragma: export

#endif  // GPU_VULKAN_VULKAN_HPP_H_
