/*
 * Holds a GpuBuffer's image on the CPU as an ImageFrame. Its default factory, Create, is
 * registered when the program loads. A new frame takes its image format from the GpuBufferFormat.
 * FrameBuffer views are rebuilt on each call as a single plane that points into the frame's
 * pixels.
 */
#include "gpu/gpu_buffer_storage_image_frame.h"

#include "compat/log/check.h"
#include "compat/log/log.h"

namespace orvanta {
namespace {

// Only SRGB, SRGBA and GRAY8 map to a FrameBuffer format; any other format fails the CHECK and
// stops the process. The row stride is WidthStep, padding included, and the pixel stride is bytes
// per channel times channels. For example, a 5-wide SRGB frame gives a pixel stride of 3 and a row
// stride of 16.
std::shared_ptr<FrameBuffer> ImageFrameToFrameBuffer(ImageFrame& frame) {
  FrameBuffer::Format format = FrameBuffer::Format::kUNKNOWN;
  switch (frame.Format()) {
    case kavemi::ImageFormat::SRGB: format = FrameBuffer::Format::kRGB; break;
    case kavemi::ImageFormat::SRGBA: format = FrameBuffer::Format::kRGBA; break;
    case kavemi::ImageFormat::GRAY8: format = FrameBuffer::Format::kGRAY; break;
    default: break;
  }
  CHECK(format != FrameBuffer::Format::kUNKNOWN)
      << "Invalid format. Only SRGB, SRGBA and GRAY8 are supported.";
  // The plane points at the frame's own memory and does not own it.
  const FrameBuffer::Plane plane{
      frame.MutablePixelData(),
      {frame.WidthStep(), frame.ByteDepth() * frame.NumberOfChannels()}};
  return std::make_shared<FrameBuffer>(
      std::vector<FrameBuffer::Plane>{plane},
      FrameBuffer::Dimension{frame.Width(), frame.Height()}, format);
}

// This runs during static initialisation, so the factory is in the registry before any graph looks
// it up.
const auto kRegistration = GpuBufferStorageImageFrame::RegisterOnce();

}  // namespace

GpuBufferStorageImageFrame::GpuBufferStorageImageFrame(int width, int height,
                                                       GpuBufferFormat format)
    : image_frame_(std::make_shared<ImageFrame>()) {
  const kavemi::ImageFormat::Format image_format =
      ImageFormatForGpuBufferFormat(format);
  // kRG8, for example, has no image format. The frame is then left empty with UNKNOWN format,
  // which Create checks for.
  if (!ImageFrame::IsValidFormat(image_format)) {
    LOG(ERROR) << "GPU buffer format " << static_cast<uint32_t>(format)
               << " has no image frame format";
    return;
  }
  absl::Status status = image_frame_->Reset(image_format, width, height,
                                            ImageFrame::kDefaultAlignmentBoundary);
  // An allocation failure here is only logged; the constructor cannot return it.
  if (!status.ok()) LOG(ERROR) << status;
}

std::unique_ptr<GpuBufferStorageImageFrame> GpuBufferStorageImageFrame::Create(
    int width, int height, GpuBufferFormat format) {
  auto storage =
      std::make_unique<GpuBufferStorageImageFrame>(width, height, format);
  // An UNKNOWN frame format marks the early return above, and the factory hands back null instead
  // of a storage without pixels.
  if (storage->image_frame()->Format() == kavemi::ImageFormat::UNKNOWN) {
    return nullptr;
  }
  return storage;
}

std::shared_ptr<const FrameBuffer> GpuBufferStorageImageFrame::GetReadView(
    internal::types<FrameBuffer>) const {
  // Read and write views are built the same way over the same pixels; neither copies them.
  return ImageFrameToFrameBuffer(*image_frame_);
}

std::shared_ptr<FrameBuffer> GpuBufferStorageImageFrame::GetWriteView(
    internal::types<FrameBuffer>) {
  return ImageFrameToFrameBuffer(*image_frame_);
}

}  // namespace orvanta
