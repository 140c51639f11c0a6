/*
 * Fills a GpuInfo for the environment's physical device and rewrites a graph into forms the Vulkan
 * node shaders handle. RequestGpuInfo reads the core properties through the environment's
 * dispatcher and lets the shared classifier name vendor and model from the device name and PCI
 * vendor id. It then copies version, extensions and compute limits into the result. Subgroup facts
 * are read through Properties2 only on Vulkan 1.1 or later, and AMD shader-core counts only when
 * the device itself reports the extension. Everything is built in a local GpuInfo that is moved
 * out at the end.
 */
#include "delegates/gpu/vulkan/gpu_info.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "compat/tflite/gpu/model_transformations.h"
#include "compat/tflite/gpu/model_transformer.h"
#include "sorvane/pelkar/gpu_info.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Packed versions compare as plain integers because the major number sits in the highest bits, so
// any 1.1.x or later passes the >= test.
constexpr uint32_t kSubgroupQueryVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);

// Limits above INT32_MAX would turn negative under a plain cast; 0xFFFFFFFF, for example, becomes
// 2147483647 here.
int ClampToInt(uint32_t value) {
  return static_cast<int>(std::min<uint32_t>(
      value, static_cast<uint32_t>(std::numeric_limits<int32_t>::max())));
}

// Properties2 is core in 1.1 and otherwise comes with an instance extension;
// the caller checks for null.
PFN_vkGetPhysicalDeviceProperties2 Properties2(
    const vk::DispatchLoaderDynamic& d) {
  // Null when neither the core nor the KHR entry point was loaded into the dispatcher.
  return d.vkGetPhysicalDeviceProperties2 != nullptr
             ? d.vkGetPhysicalDeviceProperties2
             : d.vkGetPhysicalDeviceProperties2KHR;
}

// Asked of the device itself: the environment may list only what it enabled
// (the graph framework's adapter lists nothing).
bool DeviceHasExtension(const vk::DispatchLoaderDynamic& d,
                        VkPhysicalDevice physical_device,
                        absl::string_view name) {
  if (d.vkEnumerateDeviceExtensionProperties == nullptr) return false;
  uint32_t count = 0;
  // The usual two-call pattern: the first call only reports the count, the second fills the array.
  if (d.vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &count,
                                             nullptr) != VK_SUCCESS) {
    return false;
  }
  std::vector<VkExtensionProperties> extensions(count);
  // Only negative results are errors, so VK_INCOMPLETE, a positive code returned when the list
  // outgrew the array between calls, still yields the entries that were written.
  if (d.vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &count,
                                             extensions.data()) < 0) {
    return false;
  }
  // count now holds how many entries were written; trimming to it keeps zeroed entries that were
  // never written out of the comparison.
  extensions.resize(std::min<size_t>(count, extensions.size()));
  for (const VkExtensionProperties& extension : extensions) {
    // strnlen keeps the scan inside the fixed-size array even if a name has no terminating null.
    if (absl::string_view(extension.extensionName,
                          strnlen(extension.extensionName,
                                  VK_MAX_EXTENSION_NAME_SIZE)) == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

absl::Status RequestGpuInfo(const ExecutionEnvironment& environment,
                            GpuInfo* gpu_info) {
  const VkPhysicalDevice physical_device = environment.physical_device();
  if (physical_device == VK_NULL_HANDLE) {
    return absl::InternalError("physical_device_ not initialized");
  }
  const vk::DispatchLoaderDynamic& d = environment.dispatch();
  VkPhysicalDeviceProperties properties = {};
  d.vkGetPhysicalDeviceProperties(physical_device, &properties);
  const absl::string_view device_name(
      properties.deviceName,
      strnlen(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));

  // The classifier's result is the base; the fields below overwrite or add to it.
  GpuInfo info = ::sorvane::pelkar::ClassifyVulkanDevice(device_name,
                                                         properties.vendorID);
  auto& vk_info = info.vulkan_info;
  vk_info.vendor_name =
      ::sorvane::pelkar::VulkanVendorName(properties.vendorID);
  const uint32_t version = properties.apiVersion;
  vk_info.api_version = version;
  // Major sits from bit 22 up, minor in the next 10 bits, patch in the low 12: version 1.3.250
  // packs as (1<<22)|(3<<12)|250.
  vk_info.api_version_major = static_cast<int>(version >> 22);
  vk_info.api_version_minor = static_cast<int>((version >> 12) & 1023);
  vk_info.api_version_patch = static_cast<int>(version & 4095);
  // Cleared first so the list holds exactly the instance extensions followed by the device
  // extensions, whatever the classifier put there.
  vk_info.extensions.clear();
  for (const std::string& name : environment.instance_extensions()) {
    vk_info.extensions.push_back(name);
  }
  for (const std::string& name : environment.device_extensions()) {
    vk_info.extensions.push_back(name);
  }
  const VkPhysicalDeviceLimits& limits = properties.limits;
  for (int i = 0; i < 3; ++i) {
    vk_info.max_compute_work_group_size[i] =
        ClampToInt(limits.maxComputeWorkGroupSize[i]);
  }
  vk_info.max_compute_work_group_invocations =
      ClampToInt(limits.maxComputeWorkGroupInvocations);
  vk_info.max_image_dimension_2d = limits.maxImageDimension2D;
  vk_info.max_image_array_layers = limits.maxImageArrayLayers;
  vk_info.max_per_stage_descriptor_sampled_images =
      ClampToInt(limits.maxPerStageDescriptorSampledImages);

  const PFN_vkGetPhysicalDeviceProperties2 properties2 = Properties2(d);
  // Without both conditions, subgroup_size and the arithmetic flag keep whatever the classifier
  // set.
  if (version >= kSubgroupQueryVersion && properties2 != nullptr) {
    VkPhysicalDeviceSubgroupProperties subgroup = {};
    subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceProperties2 query = {};
    query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // The subgroup structure is chained through pNext so that one Properties2 call fills it.
    query.pNext = &subgroup;
    properties2(physical_device, &query);
    vk_info.subgroup_size = subgroup.subgroupSize;
    vk_info.supports_subgroup_arithmetic =
        (subgroup.supportedOperations & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) !=
        0;
  }

  // Chaining the structure for a device without the extension is invalid
  // usage.
  if (info.IsAMD() && properties2 != nullptr &&
      DeviceHasExtension(d, physical_device,
                         VK_AMD_SHADER_CORE_PROPERTIES_EXTENSION_NAME)) {
    ::sorvane::pelkar::ReadAmdShaderCoreProperties(
        properties2, physical_device, &info.amd_info);
  }
  *gpu_info = std::move(info);
  return absl::OkStatus();
}

absl::Status ApplyModelTransforms(GraphFloat32& graph) {
  ModelTransformer transformer(&graph);
  const std::unique_ptr<NodeTransformation> global_pooling =
      NewGlobalPoolingToReduceOp();
  // Apply reports failure as false; by then earlier nodes may already have been rewritten.
  if (!transformer.Apply("global_pooling_to_reduce_op",
                         global_pooling.get())) {
    return absl::InvalidArgumentError("Failed to apply transforms to model.");
  }
  return absl::OkStatus();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
