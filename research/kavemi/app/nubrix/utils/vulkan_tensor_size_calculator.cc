/*
 * Sends the width and height of the first tensor in each VULKAN_TENSORS packet as one pair.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_tensor_size_calculator.h"

#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator_context.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace vulkan_tensor_size_calculator_internal {

class VulkanTensorSizeCalcualtorImpl
    : public orvanta::api2::NodeImpl<VulkanTensorSizeCalculator> {
 public:
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // A timestamp with no tensor packet produces no size, while an empty vector fails the
    // RET_CHECK below.
    if (kInTensors(cc).IsEmpty()) return absl::OkStatus();
    const std::vector<VulkanTensor>& tensors = *kInTensors(cc);
    RET_CHECK(!tensors.empty());
    kOutSize(cc).Send(std::make_pair(tensors[0].shape.w, tensors[0].shape.h));
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(VulkanTensorSizeCalcualtorImpl);

}  // namespace vulkan_tensor_size_calculator_internal
}  // namespace kavemi::nubrix
