#ifndef FRAMEWORK_FORMATS_IMAGE_H_
#define FRAMEWORK_FORMATS_IMAGE_H_

#include <memory>
#include <utility>

#include "framework/formats/image_frame.h"
#include "gpu/gpu_buffer.h"

namespace orvanta {

// An image for calculators that take either side: one GpuBuffer whose
// storages may be a CPU frame and a GL texture, and a note of the side last
// asked for. Writers that want CPU pixels call ConvertToCpu, then take a
// write view of ImageFrame from the buffer.
class Image {
 public:
  Image() = default;
  explicit Image(std::shared_ptr<ImageFrame> image_frame);
  explicit Image(GpuBuffer gpu_buffer)
      : gpu_buffer_(std::move(gpu_buffer)), use_gpu_(true) {}

  int width() const { return gpu_buffer_.width(); }
  int height() const { return gpu_buffer_.height(); }
  GpuBufferFormat format() const { return gpu_buffer_.format(); }
  const GpuBuffer& GetGpuBuffer() const { return gpu_buffer_; }
  bool UsesGpu() const { return use_gpu_; }

  // Makes the CPU frame exist (reading the texture back if needed). False
  // (logged) when it cannot, for example for a format without a CPU form.
  bool ConvertToCpu() const;
  // Makes the texture exist (uploading the frame if needed). Call with a
  // GlContext current; false (logged) when the texture cannot be made.
  bool ConvertToGpu() const;

 private:
  GpuBuffer gpu_buffer_;
  mutable bool use_gpu_ = false;
};

}  // namespace orvanta

#endif  // FRAMEWORK_FORMATS_IMAGE_H_
