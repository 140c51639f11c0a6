/*
 * Turns CPU image frames and matrices into float32 tensors of shape {1, H, W, C}.
 * ConvertImageFrameToTensorOnCpu checks the format and sizes the tensor by the preserved channel
 * count. It then picks NormalizeImage's pixel type by byte depth; NormalizeImage scales each kept
 * channel into the output range and skips the rest. ConvertMatrixToTensorOnCpu allocates {1, rows,
 * cols, 1}, and CopyMatrixToTensor chooses the element order. Both fill the tensor through a CPU
 * write view held while the buffer is written.
 */
#include "calculators/tensor/tensor_converter_cpu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "framework/formats/image_format.pb.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

template <typename T>
absl::Status NormalizeImage(
    const ImageFrame& image_frame, bool flip_vertically,
    const std::optional<std::pair<float, float>>& output_range,
    int max_num_channels, float* tensor_ptr) {
  const int height = image_frame.Height();
  const int width = image_frame.Width();
  const int channels = image_frame.NumberOfChannels();
  // Extra channels are dropped from the end of each pixel: an SRGBA frame with max_num_channels 3
  // keeps R, G and B and skips A, so channels_ignored is 1.
  const int channels_preserved = std::min(channels, max_num_channels);
  const int channels_ignored = channels - channels_preserved;
  const std::pair<float, float> range =
      output_range.value_or(std::pair<float, float>(0.0f, 1.0f));
  // Equal ends would make scale zero, and every output would be the same value.
  RET_CHECK(range.first != range.second);
  // For range (-1, 1), scale is 2/255, so 0 maps to -1 and 255 maps to 255 * 2/255 - 1 = 1.
  const float scale = (range.second - range.first) / 255.0f;
  // One fused multiply-add whatever the compiler's contraction setting, so
  // that 255 maps to the same float on every build.
  for (int i = 0; i < height; ++i) {
    // Rows are addressed by WidthStep rather than width * channels, because rows may carry
    // padding. With flipping, output row i reads source row height - 1 - i.
    const T* image_ptr = reinterpret_cast<const T*>(
        image_frame.PixelData() +
        (flip_vertically ? height - 1 - i : i) * image_frame.WidthStep());
    for (int j = 0; j < width; ++j) {
      for (int c = 0; c < channels_preserved; ++c) {
        *tensor_ptr++ =
            std::fma(static_cast<float>(*image_ptr++), scale, range.first);
      }
      // Steps past the dropped channels so image_ptr lands on the next pixel's first channel.
      image_ptr += channels_ignored;
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status NormalizeUInt8Image(
    const ImageFrame& image_frame, bool flip_vertically,
    const std::optional<std::pair<float, float>>& output_range,
    int max_num_channels, float* tensor_buffer) {
  return NormalizeImage<uint8_t>(image_frame, flip_vertically, output_range,
                                 max_num_channels, tensor_buffer);
}

absl::Status NormalizeFloatImage(
    const ImageFrame& image_frame, bool flip_vertically,
    const std::optional<std::pair<float, float>>& output_range,
    int max_num_channels, float* tensor_buffer) {
  return NormalizeImage<float>(image_frame, flip_vertically, output_range,
                               max_num_channels, tensor_buffer);
}

absl::Status CopyMatrixToTensor(const Matrix& matrix, bool is_row_major_matrix,
                                float* tensor_buffer) {
  if (is_row_major_matrix) {
    for (int r = 0; r < matrix.rows(); ++r) {
      for (int c = 0; c < matrix.cols(); ++c) {
        // In row order, element (r, c) lands at r * cols + c; for example, (1, 0) of a 2x3 matrix
        // goes to index 3.
        tensor_buffer[r * matrix.cols() + c] = matrix(r, c);
      }
    }
  } else {
    // Otherwise the elements are copied in the storage order of data(), unchanged.
    std::copy(matrix.data(), matrix.data() + matrix.size(), tensor_buffer);
  }
  return absl::OkStatus();
}

absl::StatusOr<Tensor> ConvertImageFrameToTensorOnCpu(
    const ImageFrame& image_frame,
    const std::optional<std::pair<float, float>>& output_range,
    bool flip_vertically, int max_num_channels) {
  const kavemi::ImageFormat::Format format = image_frame.Format();
  RET_CHECK(format == kavemi::ImageFormat::SRGB ||
            format == kavemi::ImageFormat::SRGBA ||
            format == kavemi::ImageFormat::GRAY8 ||
            format == kavemi::ImageFormat::VEC32F1)
      << "Unsupported CPU input format.";
  // Must equal the channels NormalizeImage writes per pixel, or the tensor would be sized for a
  // different element count than is written.
  const int channels_preserved =
      std::min(image_frame.NumberOfChannels(), max_num_channels);
  Tensor tensor(
      Tensor::ElementType::kFloat32,
      {1, image_frame.Height(), image_frame.Width(), channels_preserved});
  auto view = tensor.GetCpuWriteView();
  float* buffer = view.buffer<float>();
  // Byte depth picks the pixel type: 1 for the 8-bit formats and 4 for VEC32F1. Any other depth
  // returns an error before any pixel is read.
  switch (image_frame.ByteDepth()) {
    case 1:
      RETURN_IF_ERROR(NormalizeUInt8Image(image_frame, flip_vertically,
                                          output_range, max_num_channels,
                                          buffer));
      break;
    case 4:
      RETURN_IF_ERROR(NormalizeFloatImage(image_frame, flip_vertically,
                                          output_range, max_num_channels,
                                          buffer));
      break;
    default:
      return absl::InternalError(
          "Only byte-based (8 bit) and float (32 bit) images supported.");
  }
  return tensor;
}

absl::StatusOr<Tensor> ConvertMatrixToTensorOnCpu(const Matrix& matrix,
                                                  bool row_major_matrix) {
  Tensor tensor(
      Tensor::ElementType::kFloat32,
      {1, static_cast<int>(matrix.rows()), static_cast<int>(matrix.cols()), 1});
  auto view = tensor.GetCpuWriteView();
  RETURN_IF_ERROR(
      CopyMatrixToTensor(matrix, row_major_matrix, view.buffer<float>()));
  return tensor;
}

}  // namespace orvanta
