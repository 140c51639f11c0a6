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

// What the back end asks the device's owner to enable, each optional.
std::vector<std::string> GetRecommendedInstanceExtensions();
std::vector<std::string> GetRecommendedDeviceExtensions(
    VkPhysicalDevice physical_device);

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_GPU_INFO_H_
