#ifndef RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_IMAGE_TO_VULKAN_TENSOR_CALCULATOR_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_IMAGE_TO_VULKAN_TENSOR_CALCULATOR_H_

#include <array>
#include <memory>
#include <vector>

#include "util/embedded/embedded_files.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/formats/rect.pb.h"
#include "gpu/vulkan/vulkan_image.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensor.h"

// The conversion shader, compiled at build time:
// "vulkan_image_to_vulkan_tensor.spv".
const FileToc* vulkan_image_to_vulkan_tensor_spv_files_create();

namespace kavemi::nubrix {

// "VulkanImageToVulkanTensorCalculator": a region of a Vulkan image (the
// whole image, or a rotated "NORM_RECT"), resampled bilinearly to the
// tensor size of the node's `kavemi.ImageToTensorCalculatorOptions`,
// optionally letterboxed, with colours mapped from [0, 1] into the float
// range, as a {1, H, W, 3} float tensor in a new Vulkan buffer. One compute
// dispatch per frame on the Vulkan task runner; Process never waits for the
// GPU, except that one frame at most is in flight per node.
class VulkanImageToVulkanTensorCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<std::shared_ptr<orvanta::VulkanImage>>
      kInImage{"VULKAN_IMAGE"};
  static constexpr orvanta::api2::Input<orvanta::NormalizedRect>::Optional
      kInNormRect{"NORM_RECT"};
  static constexpr orvanta::api2::Output<std::vector<VulkanTensor>> kOutTensors{
      "VULKAN_TENSORS"};
  // {left, top, right, bottom} as fractions of the tensor's size.
  static constexpr orvanta::api2::Output<std::array<float, 4>>::Optional
      kOutLetterboxPadding{"LETTERBOX_PADDING"};
  // Row-major: normalised tensor to normalised image coordinates.
  static constexpr orvanta::api2::Output<std::array<float, 16>>::Optional
      kOutMatrix{"MATRIX"};
  ORV_NODE_INTERFACE(VulkanImageToVulkanTensorCalculator, kInImage, kInNormRect,
                     kOutTensors, kOutLetterboxPadding, kOutMatrix);
};

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_IMAGE_TO_VULKAN_TENSOR_CALCULATOR_H_
