#ifndef SORVANE_PELKAR_VULKAN_WRAPPER_H_
#define SORVANE_PELKAR_VULKAN_WRAPPER_H_

// The Vulkan back end's own entry points. The back end does not link the
// loader: it opens it at run time and keeps one process-wide table of
// function pointers, separate from the graph framework's Vulkan layer. Every
// Vulkan command of the back end goes through these pointers.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"

// X(name) for every entry point, in the order they are resolved.
#define SORVANE_PELKAR_VULKAN_ENTRY_POINTS(X)       \
  X(vkCreateInstance)                               \
  X(vkDestroyInstance)                              \
  X(vkEnumeratePhysicalDevices)                     \
  X(vkGetPhysicalDeviceFeatures)                    \
  X(vkGetPhysicalDeviceFormatProperties)            \
  X(vkGetPhysicalDeviceImageFormatProperties)       \
  X(vkGetPhysicalDeviceProperties)                  \
  X(vkGetPhysicalDeviceProperties2)                 \
  X(vkGetPhysicalDeviceQueueFamilyProperties)       \
  X(vkGetPhysicalDeviceMemoryProperties)            \
  X(vkGetInstanceProcAddr)                          \
  X(vkGetDeviceProcAddr)                            \
  X(vkCreateDevice)                                 \
  X(vkDestroyDevice)                                \
  X(vkEnumerateInstanceExtensionProperties)         \
  X(vkEnumerateDeviceExtensionProperties)           \
  X(vkEnumerateInstanceLayerProperties)             \
  X(vkEnumerateDeviceLayerProperties)               \
  X(vkGetDeviceQueue)                               \
  X(vkQueueSubmit)                                  \
  X(vkQueueWaitIdle)                                \
  X(vkDeviceWaitIdle)                               \
  X(vkAllocateMemory)                               \
  X(vkFreeMemory)                                   \
  X(vkMapMemory)                                    \
  X(vkUnmapMemory)                                  \
  X(vkFlushMappedMemoryRanges)                      \
  X(vkInvalidateMappedMemoryRanges)                 \
  X(vkGetDeviceMemoryCommitment)                    \
  X(vkBindBufferMemory)                             \
  X(vkBindImageMemory)                              \
  X(vkGetBufferMemoryRequirements)                  \
  X(vkGetBufferMemoryRequirements2)                 \
  X(vkGetImageMemoryRequirements)                   \
  X(vkGetImageSparseMemoryRequirements)             \
  X(vkGetPhysicalDeviceSparseImageFormatProperties) \
  X(vkQueueBindSparse)                              \
  X(vkCreateFence)                                  \
  X(vkDestroyFence)                                 \
  X(vkResetFences)                                  \
  X(vkGetFenceStatus)                               \
  X(vkWaitForFences)                                \
  X(vkCreateSemaphore)                              \
  X(vkDestroySemaphore)                             \
  X(vkCreateEvent)                                  \
  X(vkDestroyEvent)                                 \
  X(vkGetEventStatus)                               \
  X(vkSetEvent)                                     \
  X(vkResetEvent)                                   \
  X(vkCreateQueryPool)                              \
  X(vkDestroyQueryPool)                             \
  X(vkGetQueryPoolResults)                          \
  X(vkCreateBuffer)                                 \
  X(vkDestroyBuffer)                                \
  X(vkCreateBufferView)                             \
  X(vkDestroyBufferView)                            \
  X(vkCreateImage)                                  \
  X(vkDestroyImage)                                 \
  X(vkGetImageSubresourceLayout)                    \
  X(vkCreateImageView)                              \
  X(vkDestroyImageView)                             \
  X(vkCreateShaderModule)                           \
  X(vkDestroyShaderModule)                          \
  X(vkCreatePipelineCache)                          \
  X(vkDestroyPipelineCache)                         \
  X(vkGetPipelineCacheData)                         \
  X(vkMergePipelineCaches)                          \
  X(vkCreateGraphicsPipelines)                      \
  X(vkCreateComputePipelines)                       \
  X(vkDestroyPipeline)                              \
  X(vkCreatePipelineLayout)                         \
  X(vkDestroyPipelineLayout)                        \
  X(vkCreateSampler)                                \
  X(vkDestroySampler)                               \
  X(vkCreateDescriptorSetLayout)                    \
  X(vkDestroyDescriptorSetLayout)                   \
  X(vkCreateDescriptorPool)                         \
  X(vkDestroyDescriptorPool)                        \
  X(vkResetDescriptorPool)                          \
  X(vkAllocateDescriptorSets)                       \
  X(vkFreeDescriptorSets)                           \
  X(vkUpdateDescriptorSets)                         \
  X(vkCreateFramebuffer)                            \
  X(vkDestroyFramebuffer)                           \
  X(vkCreateRenderPass)                             \
  X(vkDestroyRenderPass)                            \
  X(vkGetRenderAreaGranularity)                     \
  X(vkCreateCommandPool)                            \
  X(vkDestroyCommandPool)                           \
  X(vkResetCommandPool)                             \
  X(vkAllocateCommandBuffers)                       \
  X(vkFreeCommandBuffers)                           \
  X(vkBeginCommandBuffer)                           \
  X(vkEndCommandBuffer)                             \
  X(vkResetCommandBuffer)                           \
  X(vkCmdBindPipeline)                              \
  X(vkCmdSetViewport)                               \
  X(vkCmdSetScissor)                                \
  X(vkCmdSetLineWidth)                              \
  X(vkCmdSetDepthBias)                              \
  X(vkCmdSetBlendConstants)                         \
  X(vkCmdSetDepthBounds)                            \
  X(vkCmdSetStencilCompareMask)                     \
  X(vkCmdSetStencilWriteMask)                       \
  X(vkCmdSetStencilReference)                       \
  X(vkCmdBindDescriptorSets)                        \
  X(vkCmdBindIndexBuffer)                           \
  X(vkCmdBindVertexBuffers)                         \
  X(vkCmdDraw)                                      \
  X(vkCmdDrawIndexed)                               \
  X(vkCmdDrawIndirect)                              \
  X(vkCmdDrawIndexedIndirect)                       \
  X(vkCmdDispatch)                                  \
  X(vkCmdDispatchIndirect)                          \
  X(vkCmdCopyBuffer)                                \
  X(vkCmdCopyImage)                                 \
  X(vkCmdBlitImage)                                 \
  X(vkCmdCopyBufferToImage)                         \
  X(vkCmdCopyImageToBuffer)                         \
  X(vkCmdUpdateBuffer)                              \
  X(vkCmdFillBuffer)                                \
  X(vkCmdClearColorImage)                           \
  X(vkCmdClearDepthStencilImage)                    \
  X(vkCmdClearAttachments)                          \
  X(vkCmdResolveImage)                              \
  X(vkCmdSetEvent)                                  \
  X(vkCmdResetEvent)                                \
  X(vkCmdWaitEvents)                                \
  X(vkCmdPipelineBarrier)                           \
  X(vkCmdBeginQuery)                                \
  X(vkCmdEndQuery)                                  \
  X(vkCmdResetQueryPool)                            \
  X(vkCmdWriteTimestamp)                            \
  X(vkCmdCopyQueryPoolResults)                      \
  X(vkCmdPushConstants)                             \
  X(vkCmdBeginRenderPass)                           \
  X(vkCmdNextSubpass)                               \
  X(vkCmdEndRenderPass)                             \
  X(vkCmdExecuteCommands)                           \
  X(vkDestroySurfaceKHR)                            \
  X(vkGetPhysicalDeviceSurfaceSupportKHR)           \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)      \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR)           \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR)      \
  X(vkCreateSwapchainKHR)                           \
  X(vkDestroySwapchainKHR)                          \
  X(vkGetSwapchainImagesKHR)                        \
  X(vkAcquireNextImageKHR)                          \
  X(vkQueuePresentKHR)                              \
  X(vkGetPhysicalDeviceDisplayPropertiesKHR)        \
  X(vkGetPhysicalDeviceDisplayPlanePropertiesKHR)   \
  X(vkGetDisplayPlaneSupportedDisplaysKHR)          \
  X(vkGetDisplayModePropertiesKHR)                  \
  X(vkCreateDisplayModeKHR)                         \
  X(vkGetDisplayPlaneCapabilitiesKHR)               \
  X(vkCreateDisplayPlaneSurfaceKHR)                 \
  X(vkCreateSharedSwapchainsKHR)

namespace sorvane {
namespace pelkar {

// Null until InitVulkan has succeeded; then set for the life of the process
// and only read.
#define SORVANE_PELKAR_DECLARE_ENTRY_POINT(name) extern PFN_##name name;
SORVANE_PELKAR_VULKAN_ENTRY_POINTS(SORVANE_PELKAR_DECLARE_ENTRY_POINT)
#undef SORVANE_PELKAR_DECLARE_ENTRY_POINT

// The entry points the back end calls; a loader must export each of them.
absl::Span<const char* const> GetUsedEntryPointNames();

// The loader's file names, tried in order.
std::vector<std::string> GetDefaultVulkanLibraryNames();

// Opens the first of `library_names` that loads and fills the table from it.
// When none loads, writes "Can not load libVulkan.so, " and the loader's
// error to standard output and fails. When the library lacks a used entry
// point, fails naming it. The table is written only on success, so a failed
// call leaves it as it was. Not synchronised: run it before any other back
// end code, as LoadVulkanOnce does.
absl::Status InitVulkan(const std::vector<std::string>& library_names =
                            GetDefaultVulkanLibraryNames());

// InitVulkan with the default names, run once per process; every call
// returns the first call's status. Thread-safe.
absl::Status LoadVulkanOnce();

// OK for VK_SUCCESS; every other result is an error whose message is the
// result's enumerator name (or its decimal value when unknown).
absl::Status VkResultToStatus(VkResult result);

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_VULKAN_WRAPPER_H_
