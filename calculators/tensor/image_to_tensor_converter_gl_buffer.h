#ifndef CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_GL_BUFFER_H_
#define CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_GL_BUFFER_H_

#include <memory>

#include "absl/status/statusor.h"
#include "calculators/tensor/image_to_tensor_converter.h"
#include "calculators/tensor/image_to_tensor_utils.h"
#include "framework/calculator_context.h"

namespace orvanta {

// The GL road: a compute shader samples the GPU image through the crop
// matrix and writes packed RGB floats into the tensor's GL buffer. Needs
// OpenGL ES 3.1. GL objects live in the node's GL context.
absl::StatusOr<std::unique_ptr<ImageToTensorConverter>>
CreateImageToGlBufferTensorConverter(CalculatorContext *cc,
                                     bool input_starts_at_bottom,
                                     BorderMode border_mode);

namespace image_to_tensor_internal {

// As above; `force_custom_zero_border` fills zeros in the shader even where
// the context has clamp-to-border, as contexts before GLES 3.2 do.
absl::StatusOr<std::unique_ptr<ImageToTensorConverter>>
CreateImageToGlBufferTensorConverter(CalculatorContext *cc,
                                     bool input_starts_at_bottom,
                                     BorderMode border_mode,
                                     bool force_custom_zero_border);

}  // namespace image_to_tensor_internal
}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_GL_BUFFER_H_
