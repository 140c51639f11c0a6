#ifndef SORVANE_GL_GL_TEXTURE_H_
#define SORVANE_GL_GL_TEXTURE_H_

#include <cstdint>
#include <utility>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "gpu/gl_base.h"
#include "sorvane/common/data_type.h"
#include "sorvane/gl/gl_object_home.h"

namespace sorvane {
namespace gl {

// A GL texture object: a 2D RGBA texture of immutable format (read-only
// data such as weights, or texels kernels write as an image), or a texture
// over a buffer's store (a texel buffer). Move-only; deleted in the context
// it was made in. Sampled with texelFetch only.
class GlTexture {
 public:
  GlTexture() = default;
  GlTexture(GLenum target, GLuint id, GLenum format, GlObjectHome home)
      : target_(target), id_(id), format_(format), home_(std::move(home)) {}
  GlTexture(GlTexture &&other) noexcept;
  GlTexture &operator=(GlTexture &&other) noexcept;
  GlTexture(const GlTexture &) = delete;
  GlTexture &operator=(const GlTexture &) = delete;
  ~GlTexture() { Invalidate(); }

  // Binds to texture unit `unit` for reading.
  absl::Status BindAsSampler(uint32_t unit) const;

  GLenum target() const { return target_; }
  GLuint id() const { return id_; }
  GLenum format() const { return format_; }
  bool is_valid() const { return id_ != 0; }

 private:
  void Invalidate();

  GLenum target_ = GL_TEXTURE_2D;
  GLuint id_ = 0;
  GLenum format_ = GL_RGBA32F;
  GlObjectHome home_;
};

// An immutable RGBA32F texture of `width` x `height` texels from `data`
// (4 floats per texel, row after row).
absl::Status CreateReadOnlyImageTexture(int width, int height,
                                        absl::Span<const float> data,
                                        GlTexture *gl_texture);
// The same as RGBA16F from IEEE halves.
absl::Status CreateReadOnlyImageTextureF16(int width, int height,
                                           absl::Span<const uint16_t> data,
                                           GlTexture *gl_texture);

// A 2D RGBA texture of `type`'s texels in the format the kernels' image
// declarations name (rgba32f, rgba16f, rgba{8,16,32}{i,ui}; bool as
// rgba8ui): `data` is its texels row after row, or empty for a texture
// kernels write as an image before anything reads it. Other types are
// InvalidArgument.
bool HasImageTextureFormat(DataType type);
absl::Status CreateImageTexture(DataType type, int width, int height,
                                absl::Span<const uint8_t> data,
                                GlTexture *gl_texture);

// A texel-buffer texture of `format` over the store of buffer `buffer_id`
// (GLES 3.2 or a texture-buffer extension).
absl::Status CreateTextureBuffer(GLuint buffer_id, GLenum format,
                                 GlTexture *gl_texture);

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_GL_TEXTURE_H_
