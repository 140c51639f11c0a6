#ifndef SORVANE_PELKAR_VULKAN_DEVICE_H_
#define SORVANE_PELKAR_VULKAN_DEVICE_H_

#include <string>
#include <vector>

#include "sorvane/common/gpu_info.h"
#include "sorvane/pelkar/queue.h"
#include "sorvane/pelkar/vulkan_wrapper.h"

namespace sorvane {
namespace pelkar {

// The handles of one logical device and the engine's description of its GPU.
// The back end only borrows the device the framework made
// (`owns_handles` false); an owning device destroys its pipeline cache and
// device once. Movable, not copyable; used on its owner's thread.
class VulkanDevice {
 public:
  VulkanDevice() = default;
  // `queue` is borrowed and must outlive the device.
  VulkanDevice(VkDevice device, VkPhysicalDevice physical_device,
               VkPipelineCache pipeline_cache, Queue* queue,
               const std::vector<std::string>& extension_names,
               bool owns_handles);
  VulkanDevice(VulkanDevice&& other) noexcept;
  VulkanDevice& operator=(VulkanDevice&& other) noexcept;
  VulkanDevice(const VulkanDevice&) = delete;
  VulkanDevice& operator=(const VulkanDevice&) = delete;
  ~VulkanDevice();

  // Destroys the owned pipeline cache, then the owned device.
  void Cleanup();

  GpuInfo gpu_info;
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
  Queue* queue = nullptr;
  bool owns_handles = false;
};

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_VULKAN_DEVICE_H_
