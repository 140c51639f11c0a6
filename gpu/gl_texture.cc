/*
 * Both specializations mark the shared view's writing done, then return a new GpuBuffer or Image
 * built from the texture's buffer.
 */
#include "gpu/gl_texture.h"

#include "framework/formats/image.h"

namespace orvanta {

template <>
std::unique_ptr<GpuBuffer> GlTexture::GetFrame<GpuBuffer>() const {
  view_->DoneWriting();
  return std::make_unique<GpuBuffer>(gpu_buffer_);
}

template <>
std::unique_ptr<Image> GlTexture::GetFrame<Image>() const {
  view_->DoneWriting();
  return std::make_unique<Image>(gpu_buffer_);
}

}  // namespace orvanta
