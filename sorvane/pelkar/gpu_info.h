#ifndef SORVANE_PELKAR_GPU_INFO_H_
#define SORVANE_PELKAR_GPU_INFO_H_

#include <string>
#include <vector>

#include "sorvane/common/gpu_info.h"
#include "sorvane/pelkar/vulkan_wrapper.h"

namespace sorvane {
namespace pelkar {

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
