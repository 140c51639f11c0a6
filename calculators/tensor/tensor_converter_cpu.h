#ifndef CALCULATORS_TENSOR_TENSOR_CONVERTER_CPU_H_
#define CALCULATORS_TENSOR_TENSOR_CONVERTER_CPU_H_

#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/matrix.h"
#include "framework/formats/tensor.h"

namespace orvanta {

// Writes each pixel's first `max_num_channels` values as
// a + v * ((b - a) / 255), one fused multiply-add, with (a, b) the output
// range or (0, 1); rows bottom-up when `flip_vertically`. `tensor_buffer`
// holds height * width * min(channels, max_num_channels) floats.
absl::Status NormalizeUInt8Image(
    const ImageFrame& image_frame, bool flip_vertically,
    const std::optional<std::pair<float, float>>& output_range,
    int max_num_channels, float* tensor_buffer);
// The same for float images, which are also taken to be on a 0..255 scale.
absl::Status NormalizeFloatImage(
    const ImageFrame& image_frame, bool flip_vertically,
    const std::optional<std::pair<float, float>>& output_range,
    int max_num_channels, float* tensor_buffer);

// Column order as stored, or row order with `is_row_major_matrix`.
absl::Status CopyMatrixToTensor(const Matrix& matrix, bool is_row_major_matrix,
                                float* tensor_buffer);

// {1, height, width, C} float32 for SRGB, SRGBA, GRAY8 and VEC32F1 images.
absl::StatusOr<Tensor> ConvertImageFrameToTensorOnCpu(
    const ImageFrame& image_frame,
    const std::optional<std::pair<float, float>>& output_range,
    bool flip_vertically, int max_num_channels);

// {1, rows, cols, 1} float32.
absl::StatusOr<Tensor> ConvertMatrixToTensorOnCpu(const Matrix& matrix,
                                                  bool row_major_matrix);

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_TENSOR_CONVERTER_CPU_H_
