#ifndef SORVANE_PELKAR_GPU_INFO_H_
#define SORVANE_PELKAR_GPU_INFO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/pelkar/vulkan_wrapper.h"

namespace sorvane {
namespace pelkar {

// "AMD", "NVIDIA", ... for the PCI vendor ids Vulkan drivers report, else
// "Unknown Vendor ID: " and the id. Shared with the TFLite Vulkan delegate,
// so one device has one name in the whole library.
std::string VulkanVendorName(uint32_t vendor_id);

// Vendor and model from the device name; when the name names no vendor, the
// vendor from the PCI vendor id. Interface Vulkan, nothing else set.
GpuInfo ClassifyVulkanDevice(absl::string_view device_name,
                             uint32_t vendor_id);

// AMD's shader-core counts of `physical_device` into `amd_info`, read
// through `get_properties2`. Only for a device that offers
// VK_AMD_shader_core_properties: chaining the structure otherwise is
// invalid usage.
void ReadAmdShaderCoreProperties(
    PFN_vkGetPhysicalDeviceProperties2 get_properties2,
    VkPhysicalDevice physical_device, AMDInfo* amd_info);

// The engine's description of `physical_device`: vendor and family from the
// device name, the Vulkan version and limits, and `extension_names` (the
// extensions really enabled, instance ones first) as the supported
// extensions.
GpuInfo RequestGpuInfo(VkPhysicalDevice physical_device,
                       const std::vector<std::string>& extension_names);

// The 16-bit device features explicit half precision needs.
struct GrantedFp16Features {
  bool shader_float16 = false;
  bool storage_buffer_16bit_access = false;
  bool uniform_and_storage_buffer_16bit_access = false;
};

// `extension_names` without "VK_KHR_shader_float16_int8" unless all three
// features were granted (enabling an extension does not enable its
// features): the description then lacks explicit half precision and
// kernels take the packed road. Pass the result to RequestGpuInfo.
std::vector<std::string> ExtensionsForGrantedFeatures(
    std::vector<std::string> extension_names,
    const GrantedFp16Features& granted);

// What the back end asks the device's owner to enable, each optional.
std::vector<std::string> GetRecommendedInstanceExtensions();
std::vector<std::string> GetRecommendedDeviceExtensions(
    VkPhysicalDevice physical_device);

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_GPU_INFO_H_
