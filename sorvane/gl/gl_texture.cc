#include "sorvane/gl/gl_texture.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/gl/gl_errors.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

// Binds `id` to `target` of the active unit and puts the previous one back.
class ScopedTextureBinding {
 public:
  ScopedTextureBinding(GLenum target, GLuint id) : target_(target) {
    const GLenum query = target == GL_TEXTURE_BUFFER ? GL_TEXTURE_BINDING_BUFFER
                                                     : GL_TEXTURE_BINDING_2D;
    glGetIntegerv(query, &previous_);
    glBindTexture(target, id);
  }
  ~ScopedTextureBinding() {
    glBindTexture(target_, static_cast<GLuint>(previous_));
  }
  ScopedTextureBinding(const ScopedTextureBinding &) = delete;
  ScopedTextureBinding &operator=(const ScopedTextureBinding &) = delete;

 private:
  GLenum target_;
  GLint previous_ = 0;
};

absl::Status CreateImmutable2D(int width, int height, GLenum format,
                               GLenum type, const void *data,
                               size_t data_values, GlTexture *gl_texture) {
  if (width < 1 || height < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("Texture of ", width, " x ", height, " texels"));
  }
  if (data_values != 4 * static_cast<size_t>(width) * height) {
    return absl::InvalidArgumentError(
        absl::StrCat("Texture of ", width, " x ", height, " RGBA texels given ",
                     data_values, " values"));
  }
  GLint max_size = 0;
  ASSIGN_OR_RETURN(GlObjectHome home, GlObjectHome::Current("A GL texture"));
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  if (width > max_size || height > max_size) {
    return absl::ResourceExhaustedError(
        absl::StrCat("Texture of ", width, " x ", height,
                     " texels exceeds GL_MAX_TEXTURE_SIZE ", max_size));
  }
  GetOpenGlErrors().IgnoreError();  // earlier errors are not ours
  GLuint id = 0;
  glGenTextures(1, &id);
  GlTexture texture(GL_TEXTURE_2D, id, format, std::move(home));
  {
    ScopedTextureBinding binding(GL_TEXTURE_2D, id);
    glTexStorage2D(GL_TEXTURE_2D, 1, format, width, height);
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, type, data);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  RETURN_IF_ERROR(GetOpenGlErrors("Creating a GL texture"));
  *gl_texture = std::move(texture);
  return absl::OkStatus();
}

}  // namespace

GlTexture::GlTexture(GlTexture &&other) noexcept
    : target_(other.target_),
      id_(std::exchange(other.id_, 0)),
      format_(other.format_),
      home_(std::move(other.home_)) {}

GlTexture &GlTexture::operator=(GlTexture &&other) noexcept {
  if (this != &other) {
    Invalidate();
    target_ = other.target_;
    id_ = std::exchange(other.id_, 0);
    format_ = other.format_;
    home_ = std::move(other.home_);
  }
  return *this;
}

void GlTexture::Invalidate() {
  if (id_ != 0) {
    home_.Release("GL texture", [id = id_] { glDeleteTextures(1, &id); });
    id_ = 0;
  }
}

absl::Status GlTexture::BindAsSampler(uint32_t unit) const {
  RETURN_IF_ERROR(RequireCurrentContext("Binding a GL texture"));
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(target_, id_);
  return GetOpenGlErrors("Binding a GL texture");
}

absl::Status CreateReadOnlyImageTexture(int width, int height,
                                        absl::Span<const float> data,
                                        GlTexture *gl_texture) {
  return CreateImmutable2D(width, height, GL_RGBA32F, GL_FLOAT, data.data(),
                           data.size(), gl_texture);
}

absl::Status CreateReadOnlyImageTextureF16(int width, int height,
                                           absl::Span<const uint16_t> data,
                                           GlTexture *gl_texture) {
  return CreateImmutable2D(width, height, GL_RGBA16F, GL_HALF_FLOAT,
                           data.data(), data.size(), gl_texture);
}

absl::Status CreateTextureBuffer(GLuint buffer_id, GLenum format,
                                 GlTexture *gl_texture) {
  ASSIGN_OR_RETURN(GlObjectHome home,
                   GlObjectHome::Current("A GL texel buffer"));
  GetOpenGlErrors().IgnoreError();  // earlier errors are not ours
  GLuint id = 0;
  glGenTextures(1, &id);
  GlTexture texture(GL_TEXTURE_BUFFER, id, format, std::move(home));
  {
    ScopedTextureBinding binding(GL_TEXTURE_BUFFER, id);
    glTexBuffer(GL_TEXTURE_BUFFER, format, buffer_id);
  }
  RETURN_IF_ERROR(GetOpenGlErrors("Creating a GL texel buffer"));
  *gl_texture = std::move(texture);
  return absl::OkStatus();
}

}  // namespace gl
}  // namespace sorvane
