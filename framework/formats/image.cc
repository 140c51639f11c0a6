/*
 * Gives Image its frame constructor and its two conversions, and registers Image and vectors of
 * Image as packet types. Each conversion asks the shared GpuBuffer for a read view of the wanted
 * side, and only when that succeeds does it record the side in use_gpu_.
 */
#include "framework/formats/image.h"

#include <vector>

#include "compat/log/log.h"
#include "framework/type_map.h"
#include "gpu/gl_context.h"
#include "gpu/gl_texture_view.h"
#include "gpu/gpu_buffer_storage_image_frame.h"

namespace orvanta {

// An image built from a frame starts on the CPU side.
Image::Image(std::shared_ptr<ImageFrame> image_frame)
    : gpu_buffer_(std::make_shared<GpuBufferStorageImageFrame>(
          std::move(image_frame))),
      use_gpu_(false) {}

bool Image::ConvertToCpu() const {
  // The view itself is dropped; only whether it could be made matters.
  auto view = gpu_buffer_.GetReadViewOrError<ImageFrame>();
  if (!view.ok()) {
    LOG(ERROR) << "Image::ConvertToCpu: " << view.status();
    return false;
  }
  use_gpu_ = false;
  return true;
}

bool Image::ConvertToGpu() const {
  // This is checked before the buffer is asked for a texture view.
  if (GlContext::GetCurrent() == nullptr) {
    LOG(ERROR) << "Image::ConvertToGpu needs a current GL context";
    return false;
  }
  auto view = gpu_buffer_.GetReadViewOrError<GlTextureView>(0);
  if (!view.ok()) {
    LOG(ERROR) << "Image::ConvertToGpu: " << view.status();
    return false;
  }
  use_gpu_ = true;
  return true;
}

}  // namespace orvanta

using ImageVector = std::vector<::orvanta::Image>;
KAVEMI_REGISTER_TYPE(::orvanta::Image, "::orvanta::Image", nullptr, nullptr);
KAVEMI_REGISTER_TYPE(ImageVector, "::std::vector<::orvanta::Image>", nullptr,
                     nullptr);
