#ifndef SEGMENTATION_IMAGE_TEST_UTIL_H_
#define SEGMENTATION_IMAGE_TEST_UTIL_H_

// CPU image helpers of the segmentation effect tests.

#include <memory>

#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "opencv2/core.hpp"

namespace kavemi::nubrix {

// The largest difference of any channel of any pixel.
inline double MaxDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double max = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &max);
  return max;
}

// A frame of `format` holding a copy of `mat`, aligned for GL uploads.
inline std::unique_ptr<orvanta::ImageFrame> FrameOf(
    const cv::Mat& mat, kavemi::ImageFormat::Format format) {
  auto frame = std::make_unique<orvanta::ImageFrame>(
      format, mat.cols, mat.rows,
      orvanta::ImageFrame::kGlDefaultAlignmentBoundary);
  mat.copyTo(orvanta::formats::MatView(frame.get()));
  return frame;
}

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_IMAGE_TEST_UTIL_H_
