#ifndef CALCULATORS_TENSOR_TENSOR_CONVERTER_CPU_H_
#define CALCULATORS_TENSOR_TENSOR_CONVERTER_CPU_H_

#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/matrix.h"
#include "framework/formats/tensor.h"
#include "util/task/status_macros.h"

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

// The output range the options ask for, later settings winning: (-1, 1)
// for `zero_center`, the explicit range (whose max must exceed its min),
// the custom normalisation (-sub, 255 / div - sub, the latter computed in
// double). None when nothing sets one.
template <typename Options>
absl::StatusOr<std::optional<std::pair<float, float>>> GetOutputRange(
    const Options& options) {
  std::optional<std::pair<float, float>> output_range_;
  if (options.zero_center()) output_range_.emplace(-1.0f, 1.0f);
  if (options.has_output_tensor_float_range()) {
    output_range_.emplace(options.output_tensor_float_range().min(),
                          options.output_tensor_float_range().max());
    RET_CHECK_GT(output_range_->second, output_range_->first);
  }
  if (options.use_custom_normalization()) {
    output_range_.emplace(
        -options.custom_sub(),
        static_cast<float>(255.0 / static_cast<double>(options.custom_div()) -
                           static_cast<double>(options.custom_sub())));
  }
  return output_range_;
}

// 1, 3 or 4.
inline absl::Status CheckMaxNumChannels(int max_num_channels_) {
  RET_CHECK_GE(max_num_channels_, 1);
  RET_CHECK_LE(max_num_channels_, 4);
  RET_CHECK_NE(max_num_channels_, 2);
  return absl::OkStatus();
}

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_TENSOR_CONVERTER_CPU_H_
