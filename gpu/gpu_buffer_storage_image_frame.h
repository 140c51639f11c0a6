#ifndef GPU_GPU_BUFFER_STORAGE_IMAGE_FRAME_H_
#define GPU_GPU_BUFFER_STORAGE_IMAGE_FRAME_H_

#include <memory>

#include "framework/formats/frame_buffer.h"
#include "framework/formats/image_frame.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/gpu_buffer_storage.h"

namespace orvanta {
namespace internal {

template <>
class ViewProvider<ImageFrame> {
 public:
  virtual ~ViewProvider() = default;
  virtual std::shared_ptr<const ImageFrame> GetReadView(
      types<ImageFrame>) const = 0;
  virtual std::shared_ptr<ImageFrame> GetWriteView(types<ImageFrame>) = 0;
};

template <>
class ViewProvider<FrameBuffer> {
 public:
  virtual ~ViewProvider() = default;
  virtual std::shared_ptr<const FrameBuffer> GetReadView(
      types<FrameBuffer>) const = 0;
  virtual std::shared_ptr<FrameBuffer> GetWriteView(types<FrameBuffer>) = 0;
};

}  // namespace internal

// A GpuBuffer's image held on the CPU as an ImageFrame. Views share the
// frame; FrameBuffer views hold no reference and must not outlive it.
class GpuBufferStorageImageFrame
    : public internal::GpuBufferStorageImpl<
          GpuBufferStorageImageFrame, internal::ViewProvider<ImageFrame>,
          internal::ViewProvider<FrameBuffer>> {
 public:
  explicit GpuBufferStorageImageFrame(std::shared_ptr<ImageFrame> image_frame)
      : image_frame_(std::move(image_frame)) {}
  explicit GpuBufferStorageImageFrame(ImageFrame image_frame)
      : image_frame_(std::make_shared<ImageFrame>(std::move(image_frame))) {}
  // A new frame of the format's image format. A format without one (or a
  // size that cannot be allocated) gives a frame without pixels: use Create.
  GpuBufferStorageImageFrame(int width, int height, GpuBufferFormat format);
  // Null when the format has no image format or the frame cannot be
  // allocated. The storage registry's default factory.
  static std::unique_ptr<GpuBufferStorageImageFrame> Create(
      int width, int height, GpuBufferFormat format);

  int width() const override { return image_frame_->Width(); }
  int height() const override { return image_frame_->Height(); }
  GpuBufferFormat format() const override {
    return GpuBufferFormatForImageFormat(image_frame_->Format());
  }

  const ImageFrame* image_frame() const { return image_frame_.get(); }
  ImageFrame* image_frame() { return image_frame_.get(); }

  std::shared_ptr<const ImageFrame> GetReadView(
      internal::types<ImageFrame>) const override {
    return image_frame_;
  }
  std::shared_ptr<ImageFrame> GetWriteView(
      internal::types<ImageFrame>) override {
    return image_frame_;
  }
  std::shared_ptr<const FrameBuffer> GetReadView(
      internal::types<FrameBuffer>) const override;
  std::shared_ptr<FrameBuffer> GetWriteView(
      internal::types<FrameBuffer>) override;

 private:
  std::shared_ptr<ImageFrame> image_frame_;
};

}  // namespace orvanta

#endif  // GPU_GPU_BUFFER_STORAGE_IMAGE_FRAME_H_
