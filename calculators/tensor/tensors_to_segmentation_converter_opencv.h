#ifndef CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CONVERTER_OPENCV_H_
#define CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CONVERTER_OPENCV_H_

#include <memory>

#include "absl/status/statusor.h"
#include "calculators/tensor/tensors_to_segmentation_calculator.pb.h"
#include "calculators/tensor/tensors_to_segmentation_converter.h"

namespace orvanta {

// The CPU road: the activation per element, then a bilinear resize into a
// VEC32F1 image. Values are neither clamped nor quantised; row 0 is the
// tensor's first row.
absl::StatusOr<std::unique_ptr<TensorsToSegmentationConverter>>
CreateOpenCvConverter(
    const kavemi::TensorsToSegmentationCalculatorOptions &options);

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CONVERTER_OPENCV_H_
