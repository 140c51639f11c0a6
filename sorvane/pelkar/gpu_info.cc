/*
 * Builds the engine's GpuInfo for a Vulkan physical device and chooses which extensions the back
 * end asks for. Properties are read once through GetProperties and classified by device name, with
 * the PCI vendor id as a fallback. They are then copied into VulkanInfo, and unsigned limits that
 * feed int fields are capped at INT32_MAX. Devices accepted by IsAMD() also get shader-core
 * counts. ExtensionsForGrantedFeatures filters the enabled list before RequestGpuInfo, because the
 * list passed there becomes the set of supported extensions.
 */
#include "sorvane/pelkar/gpu_info.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace sorvane {
namespace pelkar {

std::string VulkanVendorName(uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x1002:
      return "AMD";
    case 0x1010:
      return "ImgTec";
    case 0x106B:
      return "Apple";
    case 0x10DE:
      return "NVIDIA";
    case 0x13B5:
      return "ARM";
    case 0x5143:
      return "Qualcomm";
    case 0x8086:
      return "INTEL";
    case 0x10001:
      return "VIV";
    case 0x10002:
      return "VSI";
    case 0x10003:
      return "Kazan";
    default:
      // The id is cast to signed, so an id above INT32_MAX prints as negative: 0xFFFFFFFF gives
      // "Unknown Vendor ID: -1".
      return absl::StrCat("Unknown Vendor ID: ",
                          static_cast<int32_t>(vendor_id));
  }
}

GpuInfo ClassifyVulkanDevice(absl::string_view device_name,
                             uint32_t vendor_id) {
  GpuInfo info;
  GetGpuInfoFromDeviceDescription(std::string(device_name), GpuApi::kVulkan,
                                  &info);
  // The PCI id is consulted only when the name gave no vendor, so a name match always wins; ids
  // without a case here leave kUnknown.
  if (info.vendor == GpuVendor::kUnknown) {
    switch (vendor_id) {
      case 0x106B:
        info.vendor = GpuVendor::kApple;
        break;
      case 0x5143:
        info.vendor = GpuVendor::kQualcomm;
        break;
      case 0x13B5:
        info.vendor = GpuVendor::kMali;
        break;
      case 0x1010:
        info.vendor = GpuVendor::kPowerVR;
        break;
      case 0x10DE:
        info.vendor = GpuVendor::kNvidia;
        break;
      case 0x1002:
        info.vendor = GpuVendor::kAMD;
        break;
      case 0x8086:
        info.vendor = GpuVendor::kIntel;
        break;
      default:
        break;
    }
  }
  return info;
}

void ReadAmdShaderCoreProperties(
    PFN_vkGetPhysicalDeviceProperties2 get_properties2,
    VkPhysicalDevice physical_device, AMDInfo* amd_info) {
  // Zero-initialized so any count the driver leaves unfilled reads as 0; chained through pNext so
  // one properties2 call fills both structures.
  VkPhysicalDeviceShaderCorePropertiesAMD core = {};
  core.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CORE_PROPERTIES_AMD;
  VkPhysicalDeviceProperties2 properties2 = {};
  properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  properties2.pNext = &core;
  get_properties2(physical_device, &properties2);
  // Vulkan's counts are unsigned; clamping to INT32_MAX before the cast keeps a huge value from
  // wrapping negative in the int fields.
  const auto count = [](uint32_t value) {
    return static_cast<int>(std::min<uint32_t>(value, INT32_MAX));
  };
  amd_info->shader_engines = count(core.shaderEngineCount);
  amd_info->shader_arrays_per_engine = count(core.shaderArraysPerEngineCount);
  amd_info->compute_units_per_shader_array =
      count(core.computeUnitsPerShaderArray);
}

namespace {

GpuInfo ClassifiedGpuInfo(const VkPhysicalDeviceProperties& properties) {
  return ClassifyVulkanDevice(properties.deviceName, properties.vendorID);
}

VkPhysicalDeviceProperties GetProperties(VkPhysicalDevice physical_device) {
  VkPhysicalDeviceProperties properties = {};
  vkGetPhysicalDeviceProperties(physical_device, &properties);
  // The driver's name may fill the whole array; keep it a C string.
  properties.deviceName[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1] = '\0';
  return properties;
}

}  // namespace

GpuInfo RequestGpuInfo(VkPhysicalDevice physical_device,
                       const std::vector<std::string>& extension_names) {
  const VkPhysicalDeviceProperties properties = GetProperties(physical_device);
  GpuInfo info = ClassifiedGpuInfo(properties);
  // Only the CPU device type sets cpu_device; integrated, discrete and virtual types all leave it
  // false.
  info.cpu_device = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  VulkanInfo& vk = info.vulkan_info;
  vk.extensions = extension_names;
  const VkPhysicalDeviceLimits& limits = properties.limits;
  vk.api_version = properties.apiVersion;
  // apiVersion holds the major version from bit 22 up, the minor in the next 10 bits and the patch
  // in the low 12: (1<<22)+(3<<12)+250 unpacks to 1, 3 and 250.
  vk.api_version_major = static_cast<int>(properties.apiVersion >> 22);
  vk.api_version_minor =
      static_cast<int>((properties.apiVersion >> 12) & 0x3FF);
  vk.api_version_patch = static_cast<int>(properties.apiVersion & 0xFFF);
  vk.vendor_name = VulkanVendorName(properties.vendorID);
  // Limits stored in int fields are capped here, so 0xFFFFFFFF reads as 2147483647 rather than -1.
  // The uint32 fields further down are copied unchanged.
  const uint32_t int_max = std::numeric_limits<int32_t>::max();
  vk.max_per_stage_descriptor_sampled_images = static_cast<int>(
      std::min(limits.maxPerStageDescriptorSampledImages, int_max));
  vk.max_compute_work_group_invocations = static_cast<int>(
      std::min(limits.maxComputeWorkGroupInvocations, int_max));
  vk.max_compute_shared_memory_size = static_cast<int>(
      std::min(limits.maxComputeSharedMemorySize, int_max));
  vk.max_image_dimension_1d = limits.maxImageDimension1D;
  vk.max_image_dimension_2d = limits.maxImageDimension2D;
  vk.max_image_dimension_3d = limits.maxImageDimension3D;
  vk.max_image_array_layers = limits.maxImageArrayLayers;
  vk.max_texel_buffer_elements = limits.maxTexelBufferElements;
  vk.max_uniform_buffer_range = limits.maxUniformBufferRange;
  vk.max_storage_buffer_range = limits.maxStorageBufferRange;
  vk.max_push_constants_size = limits.maxPushConstantsSize;
  vk.max_bound_descriptor_sets = limits.maxBoundDescriptorSets;
  vk.max_per_stage_descriptor_storage_buffers =
      limits.maxPerStageDescriptorStorageBuffers;
  vk.max_per_stage_descriptor_storage_images =
      limits.maxPerStageDescriptorStorageImages;
  vk.max_per_stage_descriptor_uniform_buffers =
      limits.maxPerStageDescriptorUniformBuffers;
  // Image buffers are uniform texel buffers, which count as sampled images.
  vk.max_per_stage_descriptor_uniform_texel_buffers =
      limits.maxPerStageDescriptorSampledImages;
  for (int i = 0; i < 3; ++i) {
    vk.max_compute_work_group_size[i] =
        static_cast<int>(std::min(limits.maxComputeWorkGroupSize[i], int_max));
    vk.max_compute_work_group_count[i] = limits.maxComputeWorkGroupCount[i];
  }
  // The counts 4 and 4 remain unless `extension_names` lists the shader-core extension, so the
  // list must hold what was really enabled.
  if (info.IsAMD()) {
    info.amd_info.shader_engines = 4;
    info.amd_info.compute_units_per_shader_array = 4;
    if (info.SupportsExtension("VK_AMD_shader_core_properties")) {
      ReadAmdShaderCoreProperties(vkGetPhysicalDeviceProperties2,
                                  physical_device, &info.amd_info);
    }
  }
  return info;
}

std::vector<std::string> ExtensionsForGrantedFeatures(
    std::vector<std::string> extension_names,
    const GrantedFp16Features& granted) {
  // Missing any one of the three features drops the extension. std::remove keeps the rest in
  // order, and a list without the extension comes back unchanged.
  if (!granted.shader_float16 || !granted.storage_buffer_16bit_access ||
      !granted.uniform_and_storage_buffer_16bit_access) {
    extension_names.erase(
        std::remove(extension_names.begin(), extension_names.end(),
                    "VK_KHR_shader_float16_int8"),
        extension_names.end());
  }
  return extension_names;
}

std::vector<std::string> GetRecommendedInstanceExtensions() {
  return {"VK_KHR_get_physical_device_properties2"};
}

std::vector<std::string> GetRecommendedDeviceExtensions(
    VkPhysicalDevice physical_device) {
  // Only the name and vendor id matter for these choices, so no extension list is passed.
  const GpuInfo info = ClassifiedGpuInfo(GetProperties(physical_device));
  std::vector<std::string> names = {"VK_KHR_storage_buffer_storage_class",
                                    "VK_KHR_16bit_storage",
                                    "VK_KHR_uniform_buffer_standard_layout"};
  // Devices accepted by IsAdreno() are not asked for the float16/int8 extension; every other
  // device is.
  if (!info.IsAdreno()) names.push_back("VK_KHR_shader_float16_int8");
  if (info.IsAMD()) {
    names.push_back("VK_AMD_shader_core_properties");
    names.push_back("VK_AMD_shader_core_properties2");
  }
  return names;
}

}  // namespace pelkar
}  // namespace sorvane
