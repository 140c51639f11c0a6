#ifndef DETECTION_SSD_SINGLE_SHOT_DETECTOR_H_
#define DETECTION_SSD_SINGLE_SHOT_DETECTOR_H_

#include <optional>
#include <vector>

#include "calculators/tensor/inference_calculator.pb.h"
#include "calculators/util/non_max_suppression_calculator.pb.h"
#include "detection/ssd/detector_graph.h"
#include "detection/ssd/ssd_model_utils.h"
#include "framework/api2/builder.h"
#include "framework/formats/detection.pb.h"
#include "framework/formats/rect.pb.h"
#include "segmentation/image_tensor_conversion.h"
#include "segmentation/inference_builder.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {

// Adds the detection chain for images of type T: image to tensor (the `roi`
// only, when given), inference, decoding, suppression, and projection back
// onto the image. Returns the frame's detections relative to the image.
template <typename T>
orvanta::api2::builder::Source<std::vector<kavemi::Detection>>
RunSingleShotDetection(
    orvanta::api2::builder::Source<T> image,
    std::optional<orvanta::api2::builder::Source<orvanta::NormalizedRect>> roi,
    orvanta::api2::builder::SideSource<orvanta::TfLiteModelPtr> model,
    const SsdModelSpec& spec,
    const kavemi::InferenceCalculatorOptions::Delegate* delegate,
    const kavemi::InferenceCalculatorOptions::CacheConfig* cache_config,
    orvanta::api2::builder::Graph& graph) {
  TensorsAndMatrix input =
      ConvertImageToTensor<T>(image, roi, {spec.input_width, spec.input_height},
                              {spec.range_min, spec.range_max}, spec.border,
                              spec.keep_aspect_ratio, graph);
  auto raw = RunInference(input.tensors, model, delegate, cache_config, graph);
  auto decoded = DecodeBoxesAndScores(raw, model, spec, graph);
  int classes = 0;
  for (const auto& classification : spec.output.classifications) {
    if (!classification.ignored) ++classes;
  }
  // Overlapping boxes of one class are one face seen by several anchors:
  // averaging them is steadier than keeping the best.
  const auto algorithm =
      classes < 2 ? kavemi::NonMaxSuppressionCalculatorOptions::WEIGHTED
                  : kavemi::NonMaxSuppressionCalculatorOptions::DEFAULT;
  auto suppressed = RunNonMaxSuppression(decoded, spec.output.nms_iou_threshold,
                                         algorithm, graph);
  return ProjectDetections(suppressed, input.matrix, graph);
}

}  // namespace kavemi::nubrix

#endif  // DETECTION_SSD_SINGLE_SHOT_DETECTOR_H_
