#ifndef RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_INFERENCE_CALCULATOR_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_INFERENCE_CALCULATOR_H_

#include <vector>

#include "calculators/tensor/inference_calculator.pb.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensor.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {

// "VulkanInferenceCalculator": runs a TensorFlow Lite model on the graph's
// Vulkan device through the TFLite Vulkan delegate, dense BHWC float32
// Vulkan tensors in and out. Open compiles the model into one command
// buffer; each Process submits three tasks (inputs to the delegate's
// layout, the model, outputs back) and never waits, except that one frame
// at most is in flight per node.
//
// Options: `kavemi.InferenceCalculatorOptions`; `model_path` and of the
// `gpu` delegate `allow_precision_loss` (default true) take effect, `api`,
// `cached_kernel_path`, `model_token`, `serialized_model_dir`, `usage` and
// `use_advanced_gpu_api` must stay unset. A "DELEGATE" side packet is
// merged over the options' delegate.
class VulkanInferenceCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<std::vector<VulkanTensor>> kInTensors{
      "VULKAN_TENSORS"};
  static constexpr orvanta::api2::SideInput<
      tflite::ops::builtin::BuiltinOpResolver>::Optional
      kSideInCustomOpResolver{"CUSTOM_OP_RESOLVER"};
  static constexpr orvanta::api2::SideInput<orvanta::TfLiteModelPtr>::Optional
      kSideInModel{"MODEL"};
  static constexpr orvanta::api2::SideInput<
      InferenceCalculatorOptions::Delegate>::Optional kSideInDelegate{
      "DELEGATE"};
  static constexpr orvanta::api2::Output<std::vector<VulkanTensor>> kOutTensors{
      "VULKAN_TENSORS"};
  ORV_NODE_INTERFACE(VulkanInferenceCalculator, kInTensors,
                     kSideInCustomOpResolver, kSideInModel, kSideInDelegate,
                     kOutTensors);
};

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_INFERENCE_CALCULATOR_H_
