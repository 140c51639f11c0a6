#ifndef SEGMENTATION_SEGMENTER_POSTPROCESSING_CALCULATOR_H_
#define SEGMENTATION_SEGMENTER_POSTPROCESSING_CALCULATOR_H_

#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/c_api.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_buffer.h"
#include "segmentation/segmenter_post_processor.h"
#include "segmentation/segmenter_postprocessing_calculator.pb.h"

namespace kavemi::nubrix {

// A segmentation model's output tensor (exactly one of the two tensor
// inputs, one tensor per packet) to a mask on the GPU, optionally mixed with
// MIX_CHANNEL where the new mask is uncertain and resized to OUTPUT_SIZE
// (width, height).
class SegmenterPostProcessing : public orvanta::api2::Node {
 public:
  static constexpr orvanta::api2::Input<std::vector<TfLiteTensor>>::Optional
      kInputTensorsCpu{"TENSORS_CPU"};
  static constexpr orvanta::api2::Input<std::vector<orvanta::Tensor>>::Optional
      kInputTensors{"TENSORS"};
  static constexpr orvanta::api2::Input<orvanta::GpuBuffer>::Optional
      kInputMixChannel{"MIX_CHANNEL"};
  static constexpr orvanta::api2::Input<std::pair<int, int>>::Optional
      kInputOutputSize{"OUTPUT_SIZE"};
  static constexpr orvanta::api2::Output<orvanta::GpuBuffer> kOutput{"OUTPUT"};
  ORV_NODE_INTERFACE(::kavemi::nubrix::SegmenterPostProcessing,
                     kInputTensorsCpu, kInputTensors, kInputMixChannel,
                     kInputOutputSize, kOutput);

  static absl::Status UpdateContract(orvanta::CalculatorContract* cc);
  absl::Status Open(orvanta::CalculatorContext* cc) override;
  absl::Status Process(orvanta::CalculatorContext* cc) override;

 private:
  SegmenterPostProcessingCalculatorOptions options_;
  bool use_framework_tensors_ = false;
  // Made on the first frame with input; lives as long as the calculator.
  std::unique_ptr<SegmenterPostProcessor> post_processor_;
};

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_SEGMENTER_POSTPROCESSING_CALCULATOR_H_
