#ifndef RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSORS_TO_TENSORS_CALCULATOR_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSORS_TO_TENSORS_CALCULATOR_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/formats/tensor.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_task.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensor.h"

namespace kavemi::nubrix {

// "VulkanTensorsToTensorsCalculator": reads each packet's Vulkan tensors
// back into CPU float32 tensors of the same shapes, in order, with one
// transfer submission per packet. Process waits for the GPU.
class VulkanTensorsToTensorsCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<std::vector<VulkanTensor>> kInTensors{
      "VULKAN_TENSORS"};
  static constexpr orvanta::api2::Output<std::vector<orvanta::Tensor>>
      kOutTensors{"TENSORS"};
  ORV_NODE_INTERFACE(VulkanTensorsToTensorsCalculator, kInTensors, kOutTensors);
};

// Where each tensor of a packet lands in the one staging buffer: back to
// back, in input order.
struct ReadBackPlan {
  // Per tensor: byte offset in the staging buffer and byte count.
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> sizes;
  uint64_t total_bytes = 0;
};

// INVALID_ARGUMENT for a tensor without a buffer, with a negative extent, of
// more elements than a CPU tensor holds, or whose buffer is smaller than its
// shape needs.
absl::StatusOr<ReadBackPlan> PlanReadBack(
    absl::Span<const VulkanTensor> tensors);

// What the read-back task declares: it writes `staging` and reads every
// non-empty tensor's buffer in the transfer stage. A buffer last written on
// another queue family is then handed over by the task runner with an
// ownership transfer before the copy.
void DeclareReadBackDependencies(
    orvanta::VulkanTask& task, absl::Span<const VulkanTensor> tensors,
    const ReadBackPlan& plan, std::shared_ptr<orvanta::VulkanBuffer> staging);

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSORS_TO_TENSORS_CALCULATOR_H_
