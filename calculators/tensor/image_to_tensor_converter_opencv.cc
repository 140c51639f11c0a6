/*
 * Converts a region of a CPU image into a tensor with OpenCV. The factory picks the OpenCV matrix
 * types for the tensor's element type and builds an OpenCvProcessor. Convert turns OpenCV
 * exceptions into statuses around ConvertOrThrow. That method checks format, type, shape and
 * offset, then wraps the tensor's memory in a cv::Mat. It warps the rotated region into an
 * output-sized image, drops alpha, and scales the values straight into the tensor. The processor
 * keeps only its construction-time settings, so one instance can convert any number of images.
 */
#include "calculators/tensor/image_to_tensor_converter_opencv.h"

#include <array>
#include <cmath>
#include <memory>
#include <numbers>

#include "absl/strings/str_cat.h"
#include "framework/formats/image_format.pb.h"
#include "framework/formats/image_opencv.h"
#include "gpu/gpu_buffer_format.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

class OpenCvProcessor : public ImageToTensorConverter {
 public:
  // kZero becomes a constant border of 0, and every other mode replicates edge pixels; flags are
  // passed to warpPerspective unchanged.
  OpenCvProcessor(BorderMode border_mode, Tensor::ElementType tensor_type,
                  int flags, int mat_type, int mat_gray_type)
      : border_mode_(border_mode == BorderMode::kZero ? cv::BORDER_CONSTANT
                                                      : cv::BORDER_REPLICATE),
        tensor_type_(tensor_type),
        flags_(flags),
        mat_type_(mat_type),
        mat_gray_type_(mat_gray_type) {}

  absl::Status Convert(const Image &input, const RotatedRect &roi,
                       float range_min, float range_max,
                       int tensor_buffer_offset,
                       Tensor &output_tensor) override {
    // OpenCV reports bad arguments by exception; none may leave the node.
    try {
      return ConvertOrThrow(input, roi, range_min, range_max,
                            tensor_buffer_offset, output_tensor);
    } catch (const cv::Exception &e) {
      return absl::InternalError(
          absl::StrCat("OpenCV failed converting an image: ", e.what()));
    }
  }

 private:
  // tensor_buffer_offset counts bytes: it is divided by 4 for float tensors and used as is for
  // byte tensors.
  absl::Status ConvertOrThrow(const Image &input, const RotatedRect &roi,
                              float range_min, float range_max,
                              int tensor_buffer_offset, Tensor &output_tensor) {
    const kavemi::ImageFormat::Format format =
        ImageFormatForGpuBufferFormat(input.format());
    if (format != kavemi::ImageFormat::SRGB &&
        format != kavemi::ImageFormat::SRGBA &&
        format != kavemi::ImageFormat::GRAY8) {
      return absl::InvalidArgumentError(
          absl::StrCat("Unsupported format: ", static_cast<int>(format)));
    }
    RET_CHECK_GE(tensor_buffer_offset, 0)
        << "The input tensor_buffer_offset needs to be non-negative.";
    // The matrix types are chosen for the converter's element type: another
    // type of tensor would be written past its end or misread.
    if (output_tensor.element_type() != tensor_type_) {
      return absl::InvalidArgumentError(absl::StrCat(
          "The output tensor's element type ",
          static_cast<int>(output_tensor.element_type()),
          " is not the converter's ", static_cast<int>(tensor_type_), "."));
    }
    const Tensor::Shape &shape = output_tensor.shape();
    RET_CHECK_EQ(shape.dims.size(), 4u)
        << "Wrong output dims size: " << shape.dims.size();
    RET_CHECK_GE(shape.dims[0], 1)
        << "The batch dimension needs to be equal or larger than 1.";
    // One channel needs a GRAY8 image, and three an SRGB or SRGBA one; the channel check after the
    // warp enforces the pairing.
    RET_CHECK(shape.dims[3] == 3 || shape.dims[3] == 1)
        << "Wrong output channel: " << shape.dims[3];
    const int output_height = shape.dims[1];
    const int output_width = shape.dims[2];
    const int output_channels = shape.dims[3];
    RET_CHECK(output_height >= 0 && output_width >= 0)
        << "Wrong output size: " << output_width << "x" << output_height;
    // Computed in 64 bits so that height times width times channels cannot overflow int.
    const int64_t num_elements_per_image =
        int64_t{output_height} * output_width * output_channels;
    const int mat_type = output_channels == 1 ? mat_gray_type_ : mat_type_;

    // Null means the image has no CPU pixels to read.
    std::shared_ptr<cv::Mat> src = formats::MatView(&input);
    RET_CHECK(src != nullptr) << "The image has no CPU pixels.";

    Tensor::CpuWriteView buffer_view = output_tensor.GetCpuWriteView();
    cv::Mat dst;
    switch (tensor_type_) {
      case Tensor::ElementType::kFloat32: {
        // Bytes to float elements, rounding down. Example: 192 bytes start 48 floats in.
        const int64_t offset = tensor_buffer_offset / 4;
        // Example: {2, 4, 4, 3} has 96 elements and 48 per image, so float offsets up to 48 pass.
        RET_CHECK_GE(shape.num_elements(), offset + num_elements_per_image)
            << "The buffer offset + the input image size is larger than the "
               "allocated tensor buffer.";
        // A cv::Mat built on a data pointer does not copy, so writing dst writes the tensor.
        dst = cv::Mat(output_height, output_width, mat_type,
                      buffer_view.buffer<float>() + offset);
        break;
      }
      case Tensor::ElementType::kUInt8:
      case Tensor::ElementType::kInt8: {
        RET_CHECK_GE(shape.num_elements(),
                     int64_t{tensor_buffer_offset} + num_elements_per_image)
            << "The buffer offset + the input image size is larger than the "
               "allocated tensor buffer.";
        dst = cv::Mat(output_height, output_width, mat_type,
                      buffer_view.buffer<uint8_t>() + tensor_buffer_offset);
        break;
      }
      default:
        return absl::InvalidArgumentError(absl::StrCat(
            "Unsupported tensor type: ", static_cast<int>(tensor_type_)));
    }

    // cv::RotatedRect takes degrees while roi.rotation is in radians; pi/2 becomes 90.
    const cv::RotatedRect rotated_rect(
        cv::Point2f(roi.center_x, roi.center_y),
        cv::Size2f(roi.width, roi.height),
        roi.rotation * 180.0f / std::numbers::pi_v<float>);
    cv::Mat src_points;
    // Fills src_points with the region's four corners as a 4x2 float matrix.
    cv::boxPoints(rotated_rect, src_points);
    const float dst_width = output_width;
    const float dst_height = output_height;
    // Corner order of boxPoints: bottom-left, top-left, top-right,
    // bottom-right.
    const std::array<cv::Point2f, 4> dst_corners = {
        cv::Point2f(0.0f, dst_height), cv::Point2f(0.0f, 0.0f),
        cv::Point2f(dst_width, 0.0f), cv::Point2f(dst_width, dst_height)};
    // Wraps dst_corners without copying; the const_cast only satisfies the Mat constructor, and
    // getPerspectiveTransform only reads the points.
    const cv::Mat dst_points(4, 2, CV_32F,
                             const_cast<cv::Point2f *>(dst_corners.data()));
    // The 3x3 homography sends each region corner to the matching output corner, so the region
    // fills the whole output.
    const cv::Mat projection =
        cv::getPerspectiveTransform(src_points, dst_points);
    cv::Mat transformed;
    // transformed takes the source's depth and channel count. Pixels from outside the image follow
    // border_mode_, with value 0 for the constant border.
    cv::warpPerspective(*src, transformed, projection,
                        cv::Size(output_width, output_height), flags_,
                        border_mode_, cv::Scalar::all(0));
    // An SRGBA source gives 4 channels and loses alpha here. SRGB into 3 channels, or GRAY8 into
    // 1, passes unchanged.
    if (transformed.channels() > output_channels) {
      cv::Mat proper_channels;
      cv::cvtColor(transformed, proper_channels, cv::COLOR_RGBA2RGB);
      transformed = proper_channels;
    }
    // Else convertTo would write a new matrix and leave the tensor as it was.
    RET_CHECK_EQ(transformed.channels(), output_channels)
        << "The image's channels do not fit the tensor's.";

    // Maps 0..255 into range_min..range_max; a range of 0 to 255 into bytes leaves values
    // unchanged in the RgbaIntoBytesKeepsRgb test.
    ASSIGN_OR_RETURN(
        ValueTransformation transform,
        GetValueRangeTransformation(0.0f, 255.0f, range_min, range_max));
    const uchar *const tensor_data = dst.data;
    // For byte mat types convertTo rounds and saturates to the type's range.
    transformed.convertTo(dst, mat_type, transform.scale, transform.offset);
    // convertTo writes in place only while `dst` keeps its size and type.
    RET_CHECK(dst.data == tensor_data);
    return absl::OkStatus();
  }

  const cv::BorderTypes border_mode_;
  const Tensor::ElementType tensor_type_;
  // Interpolation flags for warpPerspective, such as cv::INTER_LINEAR in the tests.
  const int flags_;
  // mat_type_ is used for three-channel tensors and mat_gray_type_ for one-channel ones, both of
  // the tensor's element type.
  const int mat_type_;
  const int mat_gray_type_;
};

}  // namespace

// Pairs each supported element type with 3-channel and 1-channel OpenCV types, signed 8-bit for
// int8; any other type fails here.
absl::StatusOr<std::unique_ptr<ImageToTensorConverter>> CreateOpenCvConverter(
    CalculatorContext * /*cc*/, BorderMode border_mode,
    Tensor::ElementType tensor_type, int flags) {
  switch (tensor_type) {
    case Tensor::ElementType::kFloat32:
      return std::make_unique<OpenCvProcessor>(border_mode, tensor_type, flags,
                                               CV_32FC3, CV_32FC1);
    case Tensor::ElementType::kUInt8:
      return std::make_unique<OpenCvProcessor>(border_mode, tensor_type, flags,
                                               CV_8UC3, CV_8UC1);
    case Tensor::ElementType::kInt8:
      return std::make_unique<OpenCvProcessor>(border_mode, tensor_type, flags,
                                               CV_8SC3, CV_8SC1);
    default:
      return absl::InvalidArgumentError(absl::StrCat(
          "Tensor type is currently not supported by OpenCvProcessor, type: ",
          static_cast<int>(tensor_type)));
  }
}

}  // namespace orvanta
