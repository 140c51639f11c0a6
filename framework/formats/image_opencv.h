#ifndef FRAMEWORK_FORMATS_IMAGE_OPENCV_H_
#define FRAMEWORK_FORMATS_IMAGE_OPENCV_H_

#include <memory>

#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "opencv2/core.hpp"

namespace orvanta {

// Write access to the CPU pixels of an Image for as long as it lives. Making
// one brings the image to the CPU (the image then no longer reports the GPU
// side). Pixels() is null for a null image or when the pixels cannot be
// brought to the CPU.
class PixelWriteLock {
 public:
  explicit PixelWriteLock(const Image* image);
  PixelWriteLock(const PixelWriteLock&) = delete;
  PixelWriteLock& operator=(const PixelWriteLock&) = delete;

  uint8_t* Pixels() const {
    return frame_ == nullptr ? nullptr : frame_->MutablePixelData();
  }
  const ImageFrame* frame() const { return frame_.get(); }

 private:
  const Image* image_;  // borrowed
  std::shared_ptr<ImageFrame> frame_;
};

namespace formats {

// A matrix header over the frame's own pixels (no copy, no lock), valid
// while the frame keeps its pixels. Writable although the frame is const.
cv::Mat MatView(const ImageFrame* image);

// A matrix over the image's CPU pixels, holding the image's PixelWriteLock
// until the last copy of the pointer is gone. Null (logged) when the image is
// null or its pixels cannot be brought to the CPU: frame data decides that,
// so callers report it instead of stopping.
std::shared_ptr<cv::Mat> MatView(const Image* image);

}  // namespace formats
}  // namespace orvanta

#endif  // FRAMEWORK_FORMATS_IMAGE_OPENCV_H_
