#ifndef SEGMENTATION_INFERENCE_BUILDER_H_
#define SEGMENTATION_INFERENCE_BUILDER_H_

#include <vector>

#include "absl/strings/string_view.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "framework/api2/builder.h"
#include "framework/formats/tensor.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {

// Adds the nodes that load the model at `model_path` (content provider, then
// model calculator) and returns the model side packet.
orvanta::api2::builder::SideSource<orvanta::TfLiteModelPtr> GetModel(
    absl::string_view model_path, orvanta::api2::builder::Graph& graph);

// Adds the op resolver and an "InferenceCalculator" running `model` on
// `tensors`, with the delegate and cache configuration when given (copied),
// and returns the output tensors.
orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> RunInference(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    orvanta::api2::builder::SideSource<orvanta::TfLiteModelPtr> model,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    const kavemi::InferenceCalculatorOptions_CacheConfig* cache_config,
    orvanta::api2::builder::Graph& graph);
orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> RunInference(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    orvanta::api2::builder::SideSource<orvanta::TfLiteModelPtr> model,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    orvanta::api2::builder::Graph& graph);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_INFERENCE_BUILDER_H_
