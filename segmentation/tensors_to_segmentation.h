#ifndef SEGMENTATION_TENSORS_TO_SEGMENTATION_H_
#define SEGMENTATION_TENSORS_TO_SEGMENTATION_H_

#include <utility>
#include <vector>

#include "framework/api2/builder.h"
#include "framework/formats/image.h"
#include "framework/formats/tensor.h"
#include "segmentation/segmenter_utils.h"

namespace kavemi::nubrix {

// Adds a "TensorsToSegmentationCalculator" applying `activation` to
// `tensors` and producing a mask of `output_size` (width, height).
orvanta::api2::builder::Source<orvanta::Image> ConvertTensorsToSegmentation(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    orvanta::api2::builder::Source<std::pair<int, int>> output_size,
    research::nubrix::api::ActivationFn activation,
    orvanta::api2::builder::Graph& graph);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_TENSORS_TO_SEGMENTATION_H_
