#ifndef RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_TO_VULKAN_IMAGE_CALCULATOR_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_TO_VULKAN_IMAGE_CALCULATOR_H_

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "util/embedded/embedded_files.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "gpu/vulkan/vulkan_image.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensor.h"

// The conversion shader, compiled at build time:
// "vulkan_tensor_to_vulkan_image.spv".
const FileToc* vulkan_tensor_to_vulkan_image_spv_files_create();
size_t vulkan_tensor_to_vulkan_image_spv_files_size();

namespace kavemi::nubrix {

// "VulkanTensorToVulkanImageCalculator": the first tensor of a packet
// (float32, 1 or 3 channels, dense HWC) as a new RGBA8 Vulkan image, red
// (green, blue) from the channels and alpha 1, values clamped to [0, 1];
// with OUTPUT_SIZE connected, then rescaled to (width, height) by a linear
// blit. Process only records GPU work; at most two frames are in flight.
class VulkanTensorToVulkanImageCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<std::vector<VulkanTensor>> kInTensors{
      "VULKAN_TENSORS"};
  static constexpr orvanta::api2::Input<std::pair<int, int>>::Optional
      kInOutputSize{"OUTPUT_SIZE"};
  static constexpr orvanta::api2::Output<std::shared_ptr<orvanta::VulkanImage>>
      kOutImage{"VULKAN_IMAGE"};
  ORV_NODE_INTERFACE(VulkanTensorToVulkanImageCalculator, kInTensors,
                     kInOutputSize, kOutImage);
};

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_TO_VULKAN_IMAGE_CALCULATOR_H_
