#ifndef DETECTION_SSD_DETECTOR_GRAPH_H_
#define DETECTION_SSD_DETECTOR_GRAPH_H_

// Builder functions that each add one node of the detector graph and return
// its output.

#include <array>
#include <vector>

#include "calculators/util/non_max_suppression_calculator.pb.h"
#include "detection/ssd/ssd_model_utils.h"
#include "framework/api2/builder.h"
#include "framework/formats/detection.pb.h"
#include "framework/formats/tensor.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {

// A "BoxesAndScoresDecoder" for the model's input size.
orvanta::api2::builder::Source<std::vector<kavemi::Detection>>
DecodeBoxesAndScores(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    orvanta::api2::builder::SideSource<orvanta::TfLiteModelPtr> model,
    const SsdModelSpec& spec, orvanta::api2::builder::Graph& graph);

// A "NonMaxSuppressionCalculator" with intersection over union; the other
// options keep their defaults.
orvanta::api2::builder::Source<std::vector<kavemi::Detection>>
RunNonMaxSuppression(
    orvanta::api2::builder::Source<std::vector<kavemi::Detection>> detections,
    float min_suppression_threshold,
    kavemi::NonMaxSuppressionCalculatorOptions::NmsAlgorithm algorithm,
    orvanta::api2::builder::Graph& graph);

// A "DetectionProjectionCalculator" applying `matrix`.
orvanta::api2::builder::Source<std::vector<kavemi::Detection>>
ProjectDetections(
    orvanta::api2::builder::Source<std::vector<kavemi::Detection>> detections,
    orvanta::api2::builder::Source<std::array<float, 16>> matrix,
    orvanta::api2::builder::Graph& graph);

}  // namespace kavemi::nubrix

#endif  // DETECTION_SSD_DETECTOR_GRAPH_H_
