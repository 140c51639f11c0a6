/*
 * Turns an image-to-tensor node's input and options into geometry, value and type choices. GetRoi
 * gives the crop rectangle in pixels, PadRoi may grow it to the tensor's aspect ratio and report
 * the padding, and GetRotatedSubRectToRectTransformMatrix builds from that rectangle a matrix
 * taking tensor coordinates to image coordinates. The matrix reflects the padding only when it is
 * built after PadRoi has changed the rectangle. GetValueRangeTransformation, GetOutputTensorType
 * and GetNumOutputChannels pick the pixel value mapping, element type and channel count.
 * GetInputImage wraps packets as Images; the functions share no state.
 */
#include "calculators/tensor/image_to_tensor_utils.h"

#include <array>
#include <cmath>
#include <memory>
#include <optional>

#include "gpu/gpu_buffer_format.h"

namespace orvanta {

// Each normalized field is scaled by its own axis, so on 640x480 an x_center of 0.25 gives 160 and
// a height of 1.0 gives 480. A square normalized rect is not square in pixels here. The rotation
// is passed through unscaled.
RotatedRect GetRoi(int input_width, int input_height,
                   std::optional<NormalizedRect> norm_rect) {
  if (norm_rect) {
    return {.center_x = norm_rect->x_center() * input_width,
            .center_y = norm_rect->y_center() * input_height,
            .width = norm_rect->width() * input_width,
            .height = norm_rect->height() * input_height,
            .rotation = norm_rect->rotation()};
  }
  // Without a rect, the ROI is the whole image centred at half its size, with no rotation.
  return {.center_x = 0.5f * input_width,
          .center_y = 0.5f * input_height,
          .width = static_cast<float>(input_width),
          .height = static_cast<float>(input_height),
          .rotation = 0.0f};
}

absl::StatusOr<std::array<float, 4>> PadRoi(int input_tensor_width,
                                            int input_tensor_height,
                                            bool keep_aspect_ratio,
                                            RotatedRect *roi) {
  // Returns before either check, so a zero tensor size is accepted when the aspect ratio is not
  // kept, and `roi` is left untouched.
  if (!keep_aspect_ratio) return std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f};
  RET_CHECK(input_tensor_width > 0 && input_tensor_height > 0)
      << "Input tensor width and height must be > 0.";
  // Aspect ratios are height over width.
  const float tensor_aspect_ratio =
      static_cast<float>(input_tensor_height) / input_tensor_width;
  RET_CHECK(roi->width > 0 && roi->height > 0)
      << "ROI width and height must be > 0.";
  const float roi_aspect_ratio = roi->height / roi->width;

  float vertical_padding = 0.0f;
  float horizontal_padding = 0.0f;
  // Only one side grows, and the centre and rotation stay, so the growth is symmetric. Equal
  // ratios take the else branch, where the width is unchanged and the padding is 0. Example: a
  // 640x480 ROI (0.75) on a 256x256 tensor (1.0) grows in height to 640, with vertical padding (1
  // - 0.75) / 2 = 0.125 on each side.
  if (tensor_aspect_ratio > roi_aspect_ratio) {
    roi->height = tensor_aspect_ratio * roi->width;
    vertical_padding = (1.0f - roi_aspect_ratio / tensor_aspect_ratio) / 2.0f;
  } else {
    roi->width = roi->height / tensor_aspect_ratio;
    horizontal_padding = (1.0f - tensor_aspect_ratio / roi_aspect_ratio) / 2.0f;
  }
  return std::array<float, 4>{horizontal_padding, vertical_padding,
                              horizontal_padding, vertical_padding};
}

absl::StatusOr<ValueTransformation> GetValueRangeTransformation(
    float from_range_min, float from_range_max, float to_range_min,
    float to_range_max) {
  RET_CHECK_LT(from_range_min, from_range_max)
      << "Invalid FROM range: min >= max.";
  RET_CHECK_LT(to_range_min, to_range_max) << "Invalid TO range: min >= max.";
  // The scale stretches one span onto the other, and the offset sends from_range_min to
  // to_range_min. Example: 0..255 onto -1..1 gives scale 2/255 and offset -1.
  const float scale =
      (to_range_max - to_range_min) / (from_range_max - from_range_min);
  const float offset = to_range_min - from_range_min * scale;
  return ValueTransformation{scale, offset};
}

void GetRotatedSubRectToRectTransformMatrix(const RotatedRect &sub_rect,
                                            int rect_width, int rect_height,
                                            bool flip_horizontally,
                                            std::array<float, 16> *matrix_ptr) {
  // a, b are the ROI size, c, d the cosine and sine of its angle, e, f its centre, and g, h
  // convert pixels to normalized image units.
  std::array<float, 16> &matrix = *matrix_ptr;
  const float a = sub_rect.width;
  const float b = sub_rect.height;
  const float flip = flip_horizontally ? -1.0f : 1.0f;
  const float c = std::cos(sub_rect.rotation);
  const float d = std::sin(sub_rect.rotation);
  const float e = sub_rect.center_x;
  const float f = sub_rect.center_y;
  const float g = 1.0f / rect_width;
  const float h = 1.0f / rect_height;

  // Rows 0 and 1 give image x and y. At (u, v) = (0.5, 0.5) the terms cancel to (e*g, f*h), so the
  // tensor centre lands on the ROI centre. flip negates only the u terms, which mirrors along the
  // ROI's width axis.
  matrix[0] = a * c * flip * g;
  matrix[1] = -b * d * g;
  matrix[2] = 0.0f;
  // For a whole 640x480 image with no rotation, matrix[0] is 1 and matrix[3] is (-320 + 320) / 640
  // = 0, so x = u.
  matrix[3] = (-0.5f * a * c * flip + 0.5f * b * d + e) * g;

  matrix[4] = a * d * flip * h;
  matrix[5] = b * c * h;
  matrix[6] = 0.0f;
  matrix[7] = (-0.5f * b * c - 0.5f * a * d * flip + f) * h;

  matrix[8] = 0.0f;
  matrix[9] = 0.0f;
  // The third row only scales z, and z is 0 for tensor points, so it does not change x or y.
  matrix[10] = a * g;
  matrix[11] = 0.0f;

  matrix[12] = 0.0f;
  matrix[13] = 0.0f;
  matrix[14] = 0.0f;
  matrix[15] = 1.0f;
}

BorderMode GetBorderMode(
    const kavemi::ImageToTensorCalculatorOptions::BorderMode &mode) {
  // Only BORDER_ZERO gives kZero; every other value, including an unspecified mode, replicates.
  return mode == kavemi::ImageToTensorCalculatorOptions::BORDER_ZERO
             ? BorderMode::kZero
             : BorderMode::kReplicate;
}

Tensor::ElementType GetOutputTensorType(bool uses_gpu,
                                        const OutputTensorParams &params) {
  // GPU output is always float32, whatever the range. On the CPU, a negative range minimum selects
  // int8; for example, -5..5 gives int8 and 0..255 gives uint8.
  if (uses_gpu || params.is_float_output) return Tensor::ElementType::kFloat32;
  return params.range_min < 0 ? Tensor::ElementType::kInt8
                              : Tensor::ElementType::kUInt8;
}

int GetNumOutputChannels(const Image &image) {
  // A GPU image always gives 3 channels. A CPU image keeps 1 channel only when its format has
  // exactly one; any other count becomes 3.
  if (image.UsesGpu()) return 3;
  const kavemi::ImageFormat::Format format =
      ImageFormatForGpuBufferFormat(image.format());
  return ImageFrame::NumberOfChannelsForFormat(format) == 1 ? 1 : 3;
}

absl::StatusOr<std::shared_ptr<const Image>> GetInputImage(
    const api2::Packet<api2::OneOf<Image, ImageFrame>> &image_packet) {
  // Visit runs the lambda that matches the payload the packet holds. Both results hold the packet,
  // so the pixels outlive the caller's packet.
  return image_packet.Visit(
      [&image_packet](const Image &) {
        return SharedPtrWithPacket<Image>(image_packet.As<Image>());
      },
      [&image_packet](const ImageFrame &) {
        // The ImageFrame case wraps the existing frame in a new Image, so the Image reads the
        // packet's pixels and does not copy them.
        std::shared_ptr<const ImageFrame> frame =
            SharedPtrWithPacket<ImageFrame>(image_packet.As<ImageFrame>());
        // The image only reads the frame; the pointer keeps the packet.
        return std::shared_ptr<const Image>(std::make_shared<Image>(
            std::const_pointer_cast<ImageFrame>(std::move(frame))));
      });
}

absl::StatusOr<std::shared_ptr<const Image>> GetInputImage(
    const api2::Packet<GpuBuffer> &image_gpu_packet) {
  // Unlike the other overload, the returned pointer owns a new Image with a default deleter and
  // has no tie to the packet.
  return std::shared_ptr<const Image>(
      std::make_shared<Image>(image_gpu_packet.Get()));
}

}  // namespace orvanta
