#ifndef GPU_GL_TEXTURE_H_
#define GPU_GL_TEXTURE_H_

#include <memory>
#include <utility>

#include "gpu/gl_base.h"
#include "gpu/gl_texture_view.h"
#include "gpu/gpu_buffer.h"

namespace orvanta {

class Image;

// A texture handed out by GlCalculatorHelper: the buffer it belongs to and a
// view of it in the helper's context. Copies share the view; the view ends
// (recording the reader's or writer's sync point) when the last copy lets go
// of it. A default texture has no buffer and an empty view.
class GlTexture {
 public:
  GlTexture() : view_(std::make_shared<GlTextureView>()) {}
  GlTexture(GpuBuffer gpu_buffer, std::shared_ptr<GlTextureView> view)
      : gpu_buffer_(std::move(gpu_buffer)), view_(std::move(view)) {}

  int width() const { return view_->width(); }
  int height() const { return view_->height(); }
  GLenum target() const { return view_->target(); }
  GLuint name() const { return view_->name(); }

  // Ends writing (for a destination texture) and returns the buffer, which
  // is empty for a default texture. Call in the texture's context. T is
  // GpuBuffer or Image (GPU-side).
  template <class T>
  std::unique_ptr<T> GetFrame() const;

  // Drops this handle's view; the handle keeps its buffer.
  void Release() { view_ = std::make_shared<GlTextureView>(); }

 private:
  GpuBuffer gpu_buffer_;
  std::shared_ptr<GlTextureView> view_;
};

template <>
std::unique_ptr<GpuBuffer> GlTexture::GetFrame<GpuBuffer>() const;
template <>
std::unique_ptr<Image> GlTexture::GetFrame<Image>() const;

}  // namespace orvanta

#endif  // GPU_GL_TEXTURE_H_
