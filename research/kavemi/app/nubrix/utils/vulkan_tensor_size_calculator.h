/*
 * Declares a node that reads a vector of Vulkan tensors and outputs a pair of ints. The output has
 * the same type as the OUTPUT_SIZE input of VulkanTensorToVulkanImageCalculator.
 */
#ifndef RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_SIZE_CALCULATOR_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_SIZE_CALCULATOR_H_

#include <utility>
#include <vector>

#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensor.h"

namespace kavemi::nubrix {

// "::kavemi::nubrix::VulkanTensorSizeCalculator": (width, height) of the
// first tensor of each packet.
class VulkanTensorSizeCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<std::vector<VulkanTensor>> kInTensors{
      "VULKAN_TENSORS"};
  // First is shape.w and second is shape.h of the first tensor.
  static constexpr orvanta::api2::Output<std::pair<int, int>> kOutSize{
      "OUTPUT_SIZE"};
  ORV_NODE_INTERFACE(::kavemi::nubrix::VulkanTensorSizeCalculator, kInTensors,
                     kOutSize);
};

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_SIZE_CALCULATOR_H_
