#ifndef CALCULATORS_TENSOR_TENSOR_CONVERTER_GL31_H_
#define CALCULATORS_TENSOR_TENSOR_CONVERTER_GL31_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "calculators/tensor/tensor_converter_gpu.h"
#include "gpu/gl_calculator_helper.h"

namespace orvanta {

// The source of the compute shader below: frames of `width` x `height` from
// a sampler at binding 0 into a float storage buffer at binding 1, in work
// groups of 8 x 8.
std::string TensorConverterGl31Source(
    int width, int height, std::optional<std::pair<float, float>> output_range,
    bool include_alpha, bool single_channel, bool flip_vertically,
    int num_output_channels);

// An OpenGL ES 3.1 compute shader for frames of `width` x `height`, writing
// `num_output_channels` values per pixel scaled into `output_range` (texture
// values as sampled without one). Call with the GL context current;
// `gl_helper` is borrowed and must outlive the converter.
absl::StatusOr<std::unique_ptr<TensorConverterGpu>> CreateTensorConverterGl31(
    GlCalculatorHelper& gl_helper, int width, int height,
    std::optional<std::pair<float, float>> output_range, bool include_alpha,
    bool single_channel, bool flip_vertically, int num_output_channels);

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_TENSOR_CONVERTER_GL31_H_
