#ifndef RELIGHTING_PERIODIC_AUTO_LIGHT_POSITION_CALCULATOR_H_
#define RELIGHTING_PERIODIC_AUTO_LIGHT_POSITION_CALCULATOR_H_

// Builder functions of the automatic light position: a face crop through
// the environment-light model to a light probe, its dominant side and an x
// position, evaluated only now and then and repeated at every frame.

#include <cstdint>
#include <functional>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "framework/api2/builder.h"
#include "framework/formats/detection.pb.h"
#include "framework/formats/rect.pb.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_buffer.h"

namespace lumora {

template <typename T = ::orvanta::api2::AnyType>
using Source = ::orvanta::api2::builder::Source<T>;
using ::orvanta::api2::builder::Graph;

// The thinning period, in microseconds, for `evaluations_per_second`: the
// whole number of microseconds in the reciprocal taken in single precision.
// Rates that are not above zero, so small that the period does not fit in
// 64 bits, or so large that it is under 1 us, are refused.
absl::StatusOr<int64_t> EvaluationPeriodUs(float evaluations_per_second);

// Thins `frames` to `rate` per second, applies `run` to the thinned frames
// and repeats its latest result at every frame of `frames`.
absl::StatusOr<Source<float>> RunAtReducedRate(
    Source<orvanta::GpuBuffer> frames, float rate,
    const std::function<Source<float>(Source<orvanta::GpuBuffer>, Graph&)>& run,
    Graph& graph);

// `RunAtReducedRate` with `RunAutoLightOnDetections`.
absl::StatusOr<Source<float>> RunAutoLightPositionAtReducedRate(
    Source<orvanta::GpuBuffer> frames, float rate,
    Source<std::vector<kavemi::Detection>> detections,
    absl::string_view model_path,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate, Graph& graph);

// The first detection as a face rectangle, then `RunAutoLightPosition`.
Source<float> RunAutoLightOnDetections(
    Source<orvanta::GpuBuffer> frames,
    Source<std::vector<kavemi::Detection>> detections,
    absl::string_view model_path,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate, Graph& graph);

// The face crop as a 256 x 256 tensor in [-0.5, 0.5], the light probe, its
// dominant side and the x position.
Source<float> RunAutoLightPosition(
    Source<orvanta::GpuBuffer> frames, Source<orvanta::NormalizedRect> face,
    absl::string_view model_path,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate, Graph& graph);

// The model loaded and run on `tensors`, its output read as floats and made
// a light probe image.
Source<> RunEnvironmentLightEstimationOnGpu(
    Source<std::vector<orvanta::Tensor>> tensors, absl::string_view model_path,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate, Graph& graph);

}  // namespace lumora

#endif  // RELIGHTING_PERIODIC_AUTO_LIGHT_POSITION_CALCULATOR_H_
