/*
 * Rescales sRGB frames in linear light and converts 4:2:0 YUV images into packed RGB frames. A
 * rescale maps each 8-bit sRGB component to 16-bit linear through a 256-entry table, resizes with
 * OpenCV, and maps back through a 65536-entry table. Both tables are built once on first use and
 * never freed. A YUV conversion first validates the image, then resets the frame to SRGB at the
 * image's size and calls the libyuv RAW converter for the plane layout. A nonzero libyuv result
 * becomes an InternalError.
 */
#include "util/image_frame_util.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image_opencv.h"
#include "libyuv/convert_argb.h"
#include "opencv2/imgproc.hpp"
#include "util/task/status_macros.h"

namespace orvanta {
namespace image_frame_util {
namespace {

const cv::Mat& SrgbToLinearTable() {
  // The local static is initialised once, even under concurrent first calls, and the heap table is
  // never deleted, so the reference stays valid until exit.
  static const cv::Mat* const table = [] {
    auto* t = new cv::Mat(1, 256, CV_16UC1);
    for (int i = 0; i < 256; ++i) {
      const double x = i / 255.0;
      // This is the sRGB decode curve. Code 10 (10/255 ≈ 0.0392) is the last below the 0.04045
      // linear-segment threshold, and 11/255 ≈ 0.0431 is the first on the power curve.
      const double linear =
          i <= 10 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
      // Scales to 0..65535 with rounding, e.g. 128 gives 65535 * ((128/255 + 0.055) / 1.055)^2.4 ≈
      // 14146.4, so 14146.
      t->at<uint16_t>(0, i) = static_cast<uint16_t>(65535.0 * linear + 0.5);
    }
    return t;
  }();
  return *table;
}

const std::vector<uint8_t>& LinearToSrgbTable() {
  static const std::vector<uint8_t>* const table = [] {
    auto* t = new std::vector<uint8_t>(65536);
    for (int i = 0; i < 65536; ++i) {
      const double y = i / 65535.0;
      // This is the inverse curve. 205/65535 ≈ 0.003128 is the last value below the 0.0031308
      // threshold of the linear segment.
      const double s =
          i <= 205 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
      (*t)[i] = static_cast<uint8_t>(255.0 * s + 0.5);
    }
    return t;
  }();
  return *table;
}

// Only the size and the first plane are checked, and the remaining planes are left to libyuv.
absl::Status CheckYuv(const YUVImage& yuv_image) {
  if (yuv_image.width() <= 0 || yuv_image.height() <= 0 ||
      yuv_image.data(0) == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid YUVImage of size ", yuv_image.width(), "x",
                     yuv_image.height()));
  }
  return absl::OkStatus();
}

// libyuv converters return 0 on success; any other code is reported along with the converter's
// name.
absl::Status ConversionResult(int result, const char* function) {
  if (result != 0) {
    return absl::InternalError(
        absl::StrCat("libyuv::", function, " failed with ", result));
  }
  return absl::OkStatus();
}

}  // namespace

void SrgbToLinearRgb16(const cv::Mat& source, cv::Mat* destination) {
  // The source must be 8-bit. The single-channel 16-bit table is applied to every channel, alpha
  // included, and the output takes the table's 16-bit depth.
  cv::LUT(source, SrgbToLinearTable(), *destination);
}

void LinearRgb16ToSrgb(const cv::Mat& source, cv::Mat* destination) {
  // The output is 8-bit with the source's channel count; create only reallocates if the size or
  // type differs.
  destination->create(source.size(), CV_MAKETYPE(CV_8U, source.channels()));
  const std::vector<uint8_t>& table = LinearToSrgbTable();
  // Rows are walked separately through ptr(), so padding between rows is never read or written.
  const int components = source.cols * source.channels();
  for (int y = 0; y < source.rows; ++y) {
    const uint16_t* in = source.ptr<uint16_t>(y);
    uint8_t* out = destination->ptr<uint8_t>(y);
    // Every 16-bit value is a valid index into the 65536-entry table.
    for (int i = 0; i < components; ++i) out[i] = table[in[i]];
  }
}

void RescaleSrgbImage(const cv::Mat& source, int width, int height,
                      int interpolation, cv::Mat* destination) {
  cv::Mat linear;
  SrgbToLinearRgb16(source, &linear);
  cv::Mat resized;
  // fx and fy are 0, so the target size alone sets the scale, and the interpolation works on
  // linear 16-bit values.
  cv::resize(linear, resized, cv::Size(width, height), 0, 0, interpolation);
  LinearRgb16ToSrgb(resized, destination);
}

absl::Status RescaleImageFrame(const ImageFrame& source, int width, int height,
                               int alignment_boundary, int interpolation,
                               ImageFrame* destination) {
  RET_CHECK(destination != nullptr);
  // Only 3- and 4-channel 8-bit frames pass. In SRGBA the alpha channel goes through the same sRGB
  // tables as colour.
  if (source.Format() != kavemi::ImageFormat::SRGB &&
      source.Format() != kavemi::ImageFormat::SRGBA) {
    return absl::InvalidArgumentError(absl::StrCat(
        "RescaleImageFrame takes SRGB or SRGBA frames, not format ",
        source.Format()));
  }
  // The destination is reset before the resize, and a failed Reset returns its own status.
  RETURN_IF_ERROR(
      destination->Reset(source.Format(), width, height, alignment_boundary));
  cv::Mat destination_mat = formats::MatView(destination);
  cv::Mat rescaled;
  // OpenCV failures raised during the resize become an InvalidArgument status instead of an
  // exception.
  try {
    RescaleSrgbImage(formats::MatView(&source), width, height, interpolation,
                     &rescaled);
  } catch (const cv::Exception& e) {
    return absl::InvalidArgumentError(
        absl::StrCat("RescaleImageFrame: ", e.what()));
  }
  // The rescaled pixels are written row by row through the view of the destination frame.
  rescaled.copyTo(destination_mat);
  return absl::OkStatus();
}

absl::Status YUVImageToImageFrame(const YUVImage& yuv_image,
                                  ImageFrame* image_frame, bool use_bt709) {
  RET_CHECK(image_frame != nullptr);
  RETURN_IF_ERROR(CheckYuv(yuv_image));
  RETURN_IF_ERROR(image_frame->Reset(kavemi::ImageFormat::SRGB,
                                     yuv_image.width(), yuv_image.height(),
                                     ImageFrame::kDefaultAlignmentBoundary));
  // libyuv's RAW is R, G, B in memory.
  auto convert = use_bt709 ? libyuv::H420ToRAW : libyuv::I420ToRAW;
  return ConversionResult(
      convert(yuv_image.data(0), yuv_image.stride(0), yuv_image.data(1),
              yuv_image.stride(1), yuv_image.data(2), yuv_image.stride(2),
              image_frame->MutablePixelData(), image_frame->WidthStep(),
              yuv_image.width(), yuv_image.height()),
      use_bt709 ? "H420ToRAW" : "I420ToRAW");
}

absl::Status YUVImageToImageFrameFromFormat(const YUVImage& yuv_image,
                                            ImageFrame* image_frame) {
  RET_CHECK(image_frame != nullptr);
  RETURN_IF_ERROR(CheckYuv(yuv_image));
  const uint32_t fourcc = yuv_image.fourcc();
  // Unsupported FourCCs are rejected before Reset, so the frame is left untouched for them.
  if (fourcc != libyuv::FOURCC_I420 && fourcc != libyuv::FOURCC_YV12 &&
      fourcc != libyuv::FOURCC_NV12 && fourcc != libyuv::FOURCC_NV21) {
    return absl::InvalidArgumentError("Unsupported YUVImage format.");
  }
  RETURN_IF_ERROR(image_frame->Reset(kavemi::ImageFormat::SRGB,
                                     yuv_image.width(), yuv_image.height(),
                                     ImageFrame::kDefaultAlignmentBoundary));
  uint8_t* dst = image_frame->MutablePixelData();
  const int dst_stride = image_frame->WidthStep();
  const int width = yuv_image.width();
  const int height = yuv_image.height();
  switch (fourcc) {
    case libyuv::FOURCC_I420:
      return ConversionResult(
          libyuv::I420ToRAW(yuv_image.data(0), yuv_image.stride(0),
                            yuv_image.data(1), yuv_image.stride(1),
                            yuv_image.data(2), yuv_image.stride(2), dst,
                            dst_stride, width, height),
          "I420ToRAW");
    // YV12 holds V in data(1) and U in data(2), so passing them swapped lets I420ToRAW read it.
    case libyuv::FOURCC_YV12:
      // The V plane comes before the U plane.
      return ConversionResult(
          libyuv::I420ToRAW(yuv_image.data(0), yuv_image.stride(0),
                            yuv_image.data(2), yuv_image.stride(2),
                            yuv_image.data(1), yuv_image.stride(1), dst,
                            dst_stride, width, height),
          "I420ToRAW");
    // Plane 1 holds interleaved U,V pairs for NV12 and V,U pairs for NV21; data(2) is not read for
    // either.
    case libyuv::FOURCC_NV12:
      return ConversionResult(
          libyuv::NV12ToRAW(yuv_image.data(0), yuv_image.stride(0),
                            yuv_image.data(1), yuv_image.stride(1), dst,
                            dst_stride, width, height),
          "NV12ToRAW");
    // The format check above leaves NV21 as the only FourCC that can reach this branch.
    default:  // FOURCC_NV21
      return ConversionResult(
          libyuv::NV21ToRAW(yuv_image.data(0), yuv_image.stride(0),
                            yuv_image.data(1), yuv_image.stride(1), dst,
                            dst_stride, width, height),
          "NV21ToRAW");
  }
}

}  // namespace image_frame_util
}  // namespace orvanta
