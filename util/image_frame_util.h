#ifndef UTIL_IMAGE_FRAME_UTIL_H_
#define UTIL_IMAGE_FRAME_UTIL_H_

#include "absl/status/status.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/yuv_image.h"
#include "opencv2/core.hpp"

namespace orvanta {
namespace image_frame_util {

// Resizes an SRGB or SRGBA frame in linear light into `destination` (reset
// to the source's format at width x height with that row alignment), with
// OpenCV's `interpolation`. Other formats are invalid arguments.
absl::Status RescaleImageFrame(const ImageFrame& source, int width, int height,
                               int alignment_boundary, int interpolation,
                               ImageFrame* destination);

// The same on 8-bit matrices (any channel count).
void RescaleSrgbImage(const cv::Mat& source, int width, int height,
                      int interpolation, cv::Mat* destination);

// 8-bit sRGB <-> 16-bit linear, per component, through process-wide tables.
void SrgbToLinearRgb16(const cv::Mat& source, cv::Mat* destination);
void LinearRgb16ToSrgb(const cv::Mat& source, cv::Mat* destination);

// Converts three I420 planes to an SRGB frame (reset to the image's size,
// alignment 16), BT.709 or BT.601.
absl::Status YUVImageToImageFrame(const YUVImage& yuv_image,
                                  ImageFrame* image_frame,
                                  bool use_bt709 = false);

// Converts by the image's FourCC (I420, YV12, NV12, NV21; BT.601).
absl::Status YUVImageToImageFrameFromFormat(const YUVImage& yuv_image,
                                            ImageFrame* image_frame);

}  // namespace image_frame_util
}  // namespace orvanta

#endif  // UTIL_IMAGE_FRAME_UTIL_H_
