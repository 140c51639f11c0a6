#ifndef CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_OPENCV_H_
#define CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_OPENCV_H_

#include <memory>

#include "absl/status/statusor.h"
#include "calculators/tensor/image_to_tensor_converter.h"
#include "calculators/tensor/image_to_tensor_utils.h"
#include "framework/calculator_context.h"
#include "framework/formats/tensor.h"

namespace orvanta {

// The CPU road: an OpenCV perspective warp of the region straight into the
// tensor's CPU memory, for SRGB, SRGBA and GRAY8 images and float32, uint8
// and int8 tensors. `cc` is not used and may be null.
absl::StatusOr<std::unique_ptr<ImageToTensorConverter>> CreateOpenCvConverter(
    CalculatorContext *cc, BorderMode border_mode,
    Tensor::ElementType tensor_type, int flags);

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_OPENCV_H_
