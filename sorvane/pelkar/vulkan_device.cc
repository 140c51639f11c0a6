/*
 * Holds one logical device's handles together with the GpuInfo queried from its physical device,
 * and frees them only when it owns them. A move hands every handle to the destination and leaves
 * the source null and non-owning, so its destructor does nothing. Cleanup destroys the pipeline
 * cache before the device it was created from.
 */
#include "sorvane/pelkar/vulkan_device.h"

#include <string>
#include <utility>
#include <vector>

#include "sorvane/pelkar/gpu_info.h"

namespace sorvane {
namespace pelkar {

VulkanDevice::VulkanDevice(VkDevice device, VkPhysicalDevice physical_device,
                           VkPipelineCache pipeline_cache, Queue* queue,
                           const std::vector<std::string>& extension_names,
                           bool owns_handles)
    : gpu_info(RequestGpuInfo(physical_device, extension_names)),
      device(device),
      physical_device(physical_device),
      pipeline_cache(pipeline_cache),
      queue(queue),
      owns_handles(owns_handles) {}

// The source ends default-like: null handles, no queue, owns_handles false.
VulkanDevice::VulkanDevice(VulkanDevice&& other) noexcept
    : gpu_info(std::exchange(other.gpu_info, GpuInfo())),
      device(std::exchange(other.device, VK_NULL_HANDLE)),
      physical_device(std::exchange(other.physical_device, VK_NULL_HANDLE)),
      pipeline_cache(std::exchange(other.pipeline_cache, VK_NULL_HANDLE)),
      queue(std::exchange(other.queue, nullptr)),
      owns_handles(std::exchange(other.owns_handles, false)) {}

VulkanDevice& VulkanDevice::operator=(VulkanDevice&& other) noexcept {
  if (this != &other) {
    // Handles this object owns are released first, so assigning over an owning device does not
    // leak them.
    Cleanup();
    gpu_info = std::exchange(other.gpu_info, GpuInfo());
    device = std::exchange(other.device, VK_NULL_HANDLE);
    physical_device = std::exchange(other.physical_device, VK_NULL_HANDLE);
    pipeline_cache = std::exchange(other.pipeline_cache, VK_NULL_HANDLE);
    queue = std::exchange(other.queue, nullptr);
    owns_handles = std::exchange(other.owns_handles, false);
  }
  return *this;
}

VulkanDevice::~VulkanDevice() { Cleanup(); }

void VulkanDevice::Cleanup() {
  // A borrowing device keeps its handle values untouched. An owning one nulls each handle as it is
  // destroyed, so a second Cleanup, such as the destructor's after an explicit call, does nothing.
  if (!owns_handles) return;
  // The cache is a child of the device and must go before it.
  if (pipeline_cache != VK_NULL_HANDLE) {
    vkDestroyPipelineCache(device, pipeline_cache, nullptr);
    pipeline_cache = VK_NULL_HANDLE;
  }
  if (device != VK_NULL_HANDLE) {
    vkDestroyDevice(device, nullptr);
    device = VK_NULL_HANDLE;
  }
}

}  // namespace pelkar
}  // namespace sorvane
