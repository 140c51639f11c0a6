#ifndef GPU_GL_TEXTURE_VIEW_H_
#define GPU_GL_TEXTURE_VIEW_H_

#include <functional>

#include "gpu/gl_base.h"
#include "gpu/gpu_buffer_storage.h"

namespace orvanta {

class GlContext;

// A texture of a GpuBuffer, lent for reading or writing in one context. Ending
// the view (Release or destruction) records the reader's or the writer's sync
// point, once. Movable, not copyable; belongs to the thread that uses it.
class GlTextureView {
 public:
  GlTextureView() = default;
  ~GlTextureView() { Release(); }
  GlTextureView(GlTextureView&& other) { *this = std::move(other); }
  GlTextureView& operator=(GlTextureView&& other);
  GlTextureView(const GlTextureView&) = delete;
  GlTextureView& operator=(const GlTextureView&) = delete;

  // Borrowed; the context the view was made in.
  GlContext* gl_context() const { return gl_context_; }
  GLenum target() const { return target_; }
  GLuint name() const { return name_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int plane() const { return plane_; }

  // Ends a write view: records the producer sync point.
  void DoneWriting() const;
  void Release();

 private:
  friend class GlTextureBuffer;
  using DetachFn = std::function<void(GlTextureView&)>;
  using DoneWritingFn = std::function<void(const GlTextureView&)>;
  GlTextureView(GlContext* context, GLenum target, GLuint name, int width,
                int height, int plane, DetachFn detach,
                DoneWritingFn done_writing)
      : gl_context_(context),
        target_(target),
        name_(name),
        width_(width),
        height_(height),
        plane_(plane),
        detach_(std::move(detach)),
        done_writing_(std::move(done_writing)) {}

  GlContext* gl_context_ = nullptr;
  GLenum target_ = GL_TEXTURE_2D;
  GLuint name_ = 0;
  int width_ = 0;
  int height_ = 0;
  int plane_ = 0;
  DetachFn detach_;
  mutable DoneWritingFn done_writing_;
};

namespace internal {

template <>
class ViewProvider<GlTextureView> {
 public:
  virtual ~ViewProvider() = default;
  virtual GlTextureView GetReadView(types<GlTextureView>, int plane) const = 0;
  virtual GlTextureView GetWriteView(types<GlTextureView>, int plane) = 0;
};

}  // namespace internal
}  // namespace orvanta

#endif  // GPU_GL_TEXTURE_VIEW_H_
