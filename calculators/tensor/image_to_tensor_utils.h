#ifndef CALCULATORS_TENSOR_IMAGE_TO_TENSOR_UTILS_H_
#define CALCULATORS_TENSOR_IMAGE_TO_TENSOR_UTILS_H_

#include <array>
#include <memory>
#include <optional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "framework/api2/packet.h"
#include "framework/api2/port.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/rect.pb.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_buffer.h"
#include "util/task/status_macros.h"

namespace orvanta {

// A region of interest in pixels of the input image (x right, y down),
// turned by `rotation` radians about its centre, clockwise on screen.
struct RotatedRect {
  float center_x;
  float center_y;
  float width;
  float height;
  float rotation;
};

// How samples outside the image are filled.
enum class BorderMode { kZero, kReplicate };

// Tensor settings derived from the options.
struct OutputTensorParams {
  std::optional<int> output_height;
  std::optional<int> output_width;
  int output_batch = 1;
  bool is_float_output = false;
  float range_min = 0.0f;
  float range_max = 0.0f;
};

// v -> v * scale + offset.
struct ValueTransformation {
  float scale;
  float offset;
};

// The whole image without `roi`; else `roi` scaled to pixels.
RotatedRect GetRoi(int input_width, int input_height,
                   std::optional<NormalizedRect> norm_rect);

// Grows `roi` symmetrically to the tensor's aspect ratio when
// `keep_aspect_ratio`; returns the padding {left, top, right, bottom} as
// fractions of the tensor's width and height.
absl::StatusOr<std::array<float, 4>> PadRoi(int input_tensor_width,
                                            int input_tensor_height,
                                            bool keep_aspect_ratio,
                                            RotatedRect *roi);

// The linear mapping of [from_range_min, from_range_max] onto
// [to_range_min, to_range_max].
absl::StatusOr<ValueTransformation> GetValueRangeTransformation(
    float from_range_min, float from_range_max, float to_range_min,
    float to_range_max);

// The row-major 4x4 matrix that takes normalized tensor coordinates
// (u, v, 0, 1) to the normalized image coordinates of the point of
// `sub_rect` that lands there.
void GetRotatedSubRectToRectTransformMatrix(const RotatedRect &sub_rect,
                                            int rect_width, int rect_height,
                                            bool flip_horizontally,
                                            std::array<float, 16> *matrix);

BorderMode GetBorderMode(
    const kavemi::ImageToTensorCalculatorOptions::BorderMode &mode);

Tensor::ElementType GetOutputTensorType(bool uses_gpu,
                                        const OutputTensorParams &params);

// 3 for a GPU image or a CPU image of more than one channel, else 1.
int GetNumOutputChannels(const Image &image);

// A shared pointer to the packet's payload that keeps the packet alive.
template <typename T>
std::shared_ptr<const T> SharedPtrWithPacket(api2::Packet<T> packet) {
  const T *payload = &packet.Get();
  return std::shared_ptr<const T>(payload,
                                  [packet = std::move(packet)](const T *) {});
}

// The packet's image without copying pixels.
absl::StatusOr<std::shared_ptr<const Image>> GetInputImage(
    const api2::Packet<api2::OneOf<Image, ImageFrame>> &image_packet);
absl::StatusOr<std::shared_ptr<const Image>> GetInputImage(
    const api2::Packet<GpuBuffer> &image_gpu_packet);

// The first failing option check; see the options message.
template <typename T>
absl::Status ValidateOptionOutputDims(const T &options) {
  RET_CHECK(options.has_output_tensor_float_range() ||
            options.has_output_tensor_int_range() ||
            options.has_output_tensor_uint_range())
      << "Output tensor range is required.";
  if (options.has_output_tensor_float_range()) {
    RET_CHECK_LT(options.output_tensor_float_range().min(),
                 options.output_tensor_float_range().max())
        << "Valid output float tensor range is required.";
  }
  if (options.has_output_tensor_uint_range()) {
    RET_CHECK_LT(options.output_tensor_uint_range().min(),
                 options.output_tensor_uint_range().max())
        << "Valid output uint tensor range is required.";
    RET_CHECK_LE(options.output_tensor_uint_range().max(), 255u)
        << "The maximum of the output uint tensor range must be less than or "
           "equal to 255.";
  }
  if (options.has_output_tensor_int_range()) {
    RET_CHECK_LT(options.output_tensor_int_range().min(),
                 options.output_tensor_int_range().max())
        << "Valid output int tensor range is required.";
    RET_CHECK_GE(options.output_tensor_int_range().min(), -128)
        << "The minimum of the output int tensor range must be greater than "
           "or equal to -128.";
    RET_CHECK_LE(options.output_tensor_int_range().max(), 127)
        << "The maximum of the output int tensor range must be less than or "
           "equal to 127.";
  }
  if (options.has_output_tensor_width()) {
    RET_CHECK_GT(options.output_tensor_width(), 0)
        << "Valid output tensor width is required.";
  }
  if (options.has_output_tensor_height()) {
    RET_CHECK_GT(options.output_tensor_height(), 0)
        << "Valid output tensor height is required.";
  }
  return absl::OkStatus();
}

template <typename T>
OutputTensorParams GetOutputTensorParams(const T &options) {
  OutputTensorParams params;
  if (options.has_output_tensor_width()) {
    params.output_width = options.output_tensor_width();
  }
  if (options.has_output_tensor_height()) {
    params.output_height = options.output_tensor_height();
  }
  params.output_batch = 1;
  params.is_float_output = options.has_output_tensor_float_range();
  if (options.has_output_tensor_float_range()) {
    params.range_min = options.output_tensor_float_range().min();
    params.range_max = options.output_tensor_float_range().max();
  } else if (options.has_output_tensor_int_range()) {
    params.range_min =
        static_cast<float>(options.output_tensor_int_range().min());
    params.range_max =
        static_cast<float>(options.output_tensor_int_range().max());
  } else if (options.has_output_tensor_uint_range()) {
    params.range_min =
        static_cast<float>(options.output_tensor_uint_range().min());
    params.range_max =
        static_cast<float>(options.output_tensor_uint_range().max());
  }
  return params;
}

}  // namespace orvanta

namespace kavemi::nubrix::internal_image_to_tensor {

// The input port of an image-to-tensor node that takes images of type T.
// Each port lives for the process.
template <typename T>
const auto &ImageInput();

template <>
inline const auto &ImageInput<orvanta::GpuBuffer>() {
  static const auto *const port =
      new orvanta::api2::Input<orvanta::GpuBuffer>::Optional("IMAGE_GPU");
  return *port;
}
template <>
inline const auto &ImageInput<orvanta::ImageFrame>() {
  static const auto *const port =
      new orvanta::api2::Input<orvanta::ImageFrame>::Optional("IMAGE");
  return *port;
}
template <>
inline const auto &ImageInput<orvanta::Image>() {
  static const auto *const port =
      new orvanta::api2::Input<orvanta::Image>::Optional("IMAGE");
  return *port;
}

}  // namespace kavemi::nubrix::internal_image_to_tensor

#endif  // CALCULATORS_TENSOR_IMAGE_TO_TENSOR_UTILS_H_
