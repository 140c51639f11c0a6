#ifndef CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CONVERTER_GL_BUFFER_H_
#define CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CONVERTER_GL_BUFFER_H_

#include <memory>

#include "absl/status/statusor.h"
#include "calculators/tensor/tensors_to_segmentation_calculator.pb.h"
#include "calculators/tensor/tensors_to_segmentation_converter.h"
#include "framework/calculator_context.h"

namespace orvanta {

// The GPU road: a compute shader writes the activated tensor into an RGBA8
// texture of the tensor's size (clamping to [0, 1]), and a textured quad
// resamples it into a 'BGRA' GPU image holding the mask in red and alpha.
// Needs OpenGL ES 3.1; GL objects live in the node's GL context.
absl::StatusOr<std::unique_ptr<TensorsToSegmentationConverter>>
CreateGlBufferConverter(
    CalculatorContext *cc,
    const kavemi::TensorsToSegmentationCalculatorOptions &options);

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CONVERTER_GL_BUFFER_H_
