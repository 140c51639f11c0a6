/*
 * Wraps frame and image pixels as OpenCV matrices without copying. The ImageFrame overload builds
 * a header straight over the frame's buffer. The Image overload first takes a PixelWriteLock,
 * which brings the image to the CPU and holds a writable ImageFrame view, then builds the header
 * over that view's pixels. The lock and the matrix share one allocation, and the returned pointer
 * aliases it, so the lock outlives every use of the matrix. CvDepth supplies the element depth for
 * both overloads.
 */
#include <memory>

#include "compat/log/log.h"
#include "framework/formats/image_opencv.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/gpu_buffer_storage_image_frame.h"

namespace orvanta {
namespace {

// The 16-bit formats give CV_16U and the float vector formats give CV_32F. Every other format
// falls to CV_8U. Callers add the channel count through CV_MAKETYPE.
int CvDepth(kavemi::ImageFormat::Format format) {
  switch (format) {
    case kavemi::ImageFormat::GRAY16:
    case kavemi::ImageFormat::YCBCR420P10:
    case kavemi::ImageFormat::SRGB48:
    case kavemi::ImageFormat::SRGBA64:
      return CV_16U;
    case kavemi::ImageFormat::VEC32F1:
    case kavemi::ImageFormat::VEC32F2:
    case kavemi::ImageFormat::VEC32F4:
      return CV_32F;
    default:
      return CV_8U;
  }
}

// The lock and the matrix in one block, so that the matrix pointer can share
// the lock's lifetime.
struct MatWithLock {
  explicit MatWithLock(const Image* image) : lock(image) {}
  PixelWriteLock lock;
  cv::Mat mat;
};

}  // namespace

PixelWriteLock::PixelWriteLock(const Image* image) : image_(image) {
  // A null image, a failed CPU conversion or a failed write view each leave frame_ null, and that
  // null is how Pixels() reports failure.
  if (image_ == nullptr) return;
  if (!image_->ConvertToCpu()) return;  // logged by the image
  auto view = image_->GetGpuBuffer().GetWriteViewOrError<ImageFrame>();
  if (!view.ok()) {
    LOG(ERROR) << "PixelWriteLock: " << view.status();
    return;
  }
  frame_ = *std::move(view);
}

namespace formats {

cv::Mat MatView(const ImageFrame* image) {
  const int type = CV_MAKETYPE(CvDepth(image->Format()),
                               image->NumberOfChannels());
  const int sizes[] = {image->Height(), image->Width()};
  // For a 2-D matrix OpenCV reads only the first step. Passing WidthStep keeps padded rows in
  // place: 3-wide SRGB aligned to 4 steps 12 bytes, not 9.
  const size_t steps[] = {static_cast<size_t>(image->WidthStep()), 0};
  return cv::Mat(2, sizes, type,
                 const_cast<uint8_t*>(image->PixelData()), steps);
}

std::shared_ptr<cv::Mat> MatView(const Image* image) {
  if (image == nullptr) {
    LOG(ERROR) << "MatView of a null image";
    return nullptr;
  }
  const kavemi::ImageFormat::Format format =
      ImageFormatForGpuBufferFormat(image->format());
  // Constructing the block runs the lock, so the image is already on the CPU when frame is read on
  // the next line.
  auto block = std::make_shared<MatWithLock>(image);
  const ImageFrame* frame = block->lock.frame();
  if (block->lock.Pixels() == nullptr) {
    LOG(ERROR) << "MatView: the image's pixels cannot be brought to the CPU";
    return nullptr;
  }
  const int channels = ImageFrame::NumberOfChannelsForFormat(format);
  const int byte_depth = ImageFrame::ByteDepthForFormat(format);
  const int sizes[] = {image->height(), image->width()};
  const int type = CV_MAKETYPE(CvDepth(format), channels);
  const int width_step = frame->WidthStep();
  // Packed rows use the constructor without steps, so OpenCV computes the step itself and marks
  // the matrix continuous. For example, 256-wide VEC32F1 gives 256 * 1 * 4 = 1024. Padded rows,
  // such as 3-wide SRGB with a 16-byte step, pass the step explicitly.
  if (image->width() * channels * byte_depth == width_step) {
    block->mat = cv::Mat(2, sizes, type, block->lock.Pixels());
  } else {
    const size_t steps[] = {static_cast<size_t>(width_step), 0};
    block->mat = cv::Mat(2, sizes, type, block->lock.Pixels(), steps);
  }
  // The aliasing constructor points at mat but shares ownership of the whole block, so the lock
  // stays alive until the last copy is released.
  return std::shared_ptr<cv::Mat>(block, &block->mat);
}

}  // namespace formats
}  // namespace orvanta
