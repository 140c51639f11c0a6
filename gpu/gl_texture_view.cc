/*
 * Ends and hands over texture views. Each end callback is taken out of its field before it runs,
 * so it fires at most once; a move ends the target's own view before taking over the other's.
 */
#include "gpu/gl_texture_view.h"

#include <utility>

namespace orvanta {

GlTextureView& GlTextureView::operator=(GlTextureView&& other) {
  if (this == &other) return *this;
  // Records the target's own pending write and read end before it is overwritten; otherwise they
  // would be lost.
  DoneWriting();
  if (detach_) detach_(*this);
  gl_context_ = other.gl_context_;
  target_ = other.target_;
  name_ = other.name_;
  width_ = other.width_;
  height_ = other.height_;
  plane_ = other.plane_;
  detach_ = std::exchange(other.detach_, nullptr);
  done_writing_ = std::exchange(other.done_writing_, nullptr);
  return *this;
}

void GlTextureView::DoneWriting() const {
  if (done_writing_) {
    // Cleared before the call, so that it runs at most once.
    DoneWritingFn done_writing = std::exchange(done_writing_, nullptr);
    done_writing(*this);
  }
}

void GlTextureView::Release() {
  DoneWriting();
  if (detach_) {
    DetachFn detach = std::exchange(detach_, nullptr);
    detach(*this);
  }
  gl_context_ = nullptr;
  name_ = 0;
  width_ = 0;
  height_ = 0;
  plane_ = 0;
}

}  // namespace orvanta
