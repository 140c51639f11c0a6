#ifndef SORVANE_PELKAR_UNIQUE_HANDLE_H_
#define SORVANE_PELKAR_UNIQUE_HANDLE_H_

#include <utility>

#include "sorvane/pelkar/vulkan_wrapper.h"

namespace sorvane {
namespace pelkar {

// Sole owner of one device-level Vulkan handle, destroyed through the back
// end's entry point `*kDestroy` (read at destruction time, after InitVulkan).
// What a failing step had already made is released on the way out.
template <typename Handle, auto* kDestroy>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  UniqueHandle(VkDevice device, Handle handle)
      : device_(device), handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept
      : device_(other.device_), handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      device_ = other.device_;
      handle_ = other.Release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  Handle get() const { return handle_; }
  VkDevice device() const { return device_; }
  explicit operator bool() const { return handle_ != VK_NULL_HANDLE; }

  // Destroys the held handle and returns the slot for a creation call.
  Handle* Put(VkDevice device) {
    Reset();
    device_ = device;
    return &handle_;
  }
  // Gives the handle up without destroying it.
  Handle Release() { return std::exchange(handle_, VK_NULL_HANDLE); }
  void Reset() {
    if (handle_ != VK_NULL_HANDLE) {
      (*kDestroy)(device_, std::exchange(handle_, VK_NULL_HANDLE), nullptr);
    }
  }

 private:
  VkDevice device_ = VK_NULL_HANDLE;
  Handle handle_ = VK_NULL_HANDLE;
};

using UniqueBuffer = UniqueHandle<VkBuffer, &vkDestroyBuffer>;
using UniqueBufferView = UniqueHandle<VkBufferView, &vkDestroyBufferView>;
using UniqueMemory = UniqueHandle<VkDeviceMemory, &vkFreeMemory>;
using UniqueImage = UniqueHandle<VkImage, &vkDestroyImage>;
using UniqueImageView = UniqueHandle<VkImageView, &vkDestroyImageView>;
using UniqueCommandPool = UniqueHandle<VkCommandPool, &vkDestroyCommandPool>;
using UniqueShaderModule = UniqueHandle<VkShaderModule, &vkDestroyShaderModule>;
using UniquePipeline = UniqueHandle<VkPipeline, &vkDestroyPipeline>;
using UniquePipelineLayout =
    UniqueHandle<VkPipelineLayout, &vkDestroyPipelineLayout>;
using UniqueDescriptorSetLayout =
    UniqueHandle<VkDescriptorSetLayout, &vkDestroyDescriptorSetLayout>;
using UniqueDescriptorPool =
    UniqueHandle<VkDescriptorPool, &vkDestroyDescriptorPool>;
using UniqueQueryPool = UniqueHandle<VkQueryPool, &vkDestroyQueryPool>;

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_UNIQUE_HANDLE_H_
