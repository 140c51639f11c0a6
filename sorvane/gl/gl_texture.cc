/*
 * Creates and owns GL texture objects: immutable 2D RGBA textures of a data type's texels, either
 * uploaded or left for kernels to write, and texel-buffer textures over an existing buffer's
 * store. Each creator checks its arguments, takes the current context's home and clears earlier GL
 * errors. It then binds the new texture only for the length of its setup through
 * ScopedTextureBinding and checks GL errors once. The GlTexture wraps the id before any setup
 * call, so a failing return deletes the object, and the caller's texture receives it only on
 * success.
 */
#include "sorvane/gl/gl_texture.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "base/race_detection.h"
#include "sorvane/gl/gl_errors.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

// Binds `id` to `target` of the active unit and puts the previous one back.
class ScopedTextureBinding {
 public:
  ScopedTextureBinding(GLenum target, GLuint id) : target_(target) {
    // The previous binding is read for the same target, so the destructor puts back exactly what
    // the caller had bound.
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

// The GL side of one RGBA texel of a data type.
struct TexelFormat {
  GLenum internal_format = GL_NONE;
  GLenum format = GL_NONE;
  GLenum type = GL_NONE;
  // Bytes of one four-channel texel; a quarter of it is one channel value.
  size_t bytes = 0;
};

// Integer types use the _INTEGER pixel formats that integer internal formats require. An unlisted
// type returns the zeroed format, whose GL_NONE internal format marks it unsupported.
TexelFormat TexelFormatOf(DataType type) {
  switch (type) {
    case DataType::FLOAT32:
      return {GL_RGBA32F, GL_RGBA, GL_FLOAT, 16};
    case DataType::FLOAT16:
      return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8};
    case DataType::INT32:
      return {GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, 16};
    case DataType::UINT32:
      return {GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 16};
    case DataType::INT16:
      return {GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT, 8};
    case DataType::UINT16:
      return {GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, 8};
    case DataType::INT8:
      return {GL_RGBA8I, GL_RGBA_INTEGER, GL_BYTE, 4};
    case DataType::UINT8:
    case DataType::BOOL:
      return {GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 4};
    default:
      return {};
  }
}

// Texels from `data` of `data_bytes` bytes, or left undefined unless
// `upload`.
absl::Status CreateImmutable2D(int width, int height, const TexelFormat &texel,
                               bool upload, const void *data, size_t data_bytes,
                               GlTexture *gl_texture) {
  if (width < 1 || height < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("Texture of ", width, " x ", height, " texels"));
  }
  // Counts channel values for the message only. For a 3 x 2 RGBA32F texture the data must be
  // exactly 16 * 3 * 2 = 96 bytes, which is 96 / 4 = 24 values.
  const size_t values = data_bytes / (texel.bytes / 4);
  if (upload &&
      data_bytes != texel.bytes * static_cast<size_t>(width) * height) {
    return absl::InvalidArgumentError(
        absl::StrCat("Texture of ", width, " x ", height, " RGBA texels given ",
                     values, " values"));
  }
  GLint max_size = 0;
  // The home is taken before the limit query, so no GL call runs without a current context.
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
  GlTexture texture(GL_TEXTURE_2D, id, texel.internal_format, std::move(home));
  {
    ScopedTextureBinding binding(GL_TEXTURE_2D, id);
    // One level of immutable storage: the format and size cannot change later.
    glTexStorage2D(GL_TEXTURE_2D, 1, texel.internal_format, width, height);
    if (upload) {
      GLint alignment = 4;
      glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
      // Rows are read as tightly packed whatever the caller's unpack alignment was, and that
      // alignment is restored after the upload.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      // The driver's copy out of `data`, which it does unseen by the race
      // detector.
      base::DeclareRead(data, data_bytes);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, texel.format,
                      texel.type, data);
      glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    }
    // Integer textures are complete only unfiltered.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  // Checked after the binding scope ends, so errors from restoring the previous binding are
  // included.
  RETURN_IF_ERROR(GetOpenGlErrors("Creating a GL texture"));
  *gl_texture = std::move(texture);
  return absl::OkStatus();
}

}  // namespace

// Only the id is zeroed in the source; target and format are copied. A zero id is enough for its
// destructor to skip deletion.
GlTexture::GlTexture(GlTexture &&other) noexcept
    : target_(other.target_),
      id_(std::exchange(other.id_, 0)),
      format_(other.format_),
      home_(std::move(other.home_)) {}

GlTexture &GlTexture::operator=(GlTexture &&other) noexcept {
  // The guard keeps a self-move from deleting the texture it would then take back.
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
  // Leaves `unit` active and this texture bound on it, replacing whatever that unit had bound.
  RETURN_IF_ERROR(RequireCurrentContext("Binding a GL texture"));
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(target_, id_);
  return GetOpenGlErrors("Binding a GL texture");
}

absl::Status CreateReadOnlyImageTexture(int width, int height,
                                        absl::Span<const float> data,
                                        GlTexture *gl_texture) {
  // The byte count is floats times 4, so a 2 x 2 texture needs 16 floats, which is 64 bytes.
  return CreateImmutable2D(width, height, TexelFormatOf(DataType::FLOAT32),
                           /*upload=*/true, data.data(),
                           data.size() * sizeof(float), gl_texture);
}

absl::Status CreateReadOnlyImageTextureF16(int width, int height,
                                           absl::Span<const uint16_t> data,
                                           GlTexture *gl_texture) {
  // Halves are two bytes each, so a 2 x 2 texture needs 16 values, which is 32 bytes.
  return CreateImmutable2D(width, height, TexelFormatOf(DataType::FLOAT16),
                           /*upload=*/true, data.data(),
                           data.size() * sizeof(uint16_t), gl_texture);
}

bool HasImageTextureFormat(DataType type) {
  return TexelFormatOf(type).internal_format != GL_NONE;
}

absl::Status CreateImageTexture(DataType type, int width, int height,
                                absl::Span<const uint8_t> data,
                                GlTexture *gl_texture) {
  const TexelFormat texel = TexelFormatOf(type);
  if (texel.internal_format == GL_NONE) {
    return absl::InvalidArgumentError(
        absl::StrCat("No GL texture format for ", ToString(type)));
  }
  // Empty data turns the upload off, leaving texels undefined until a kernel writes them.
  // Non-empty data must match the texels exactly.
  return CreateImmutable2D(width, height, texel, !data.empty(), data.data(),
                           data.size(), gl_texture);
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
    // The texture has no store of its own: it reads buffer `buffer_id`'s store as texels of the
    // caller's `format`.
    glTexBuffer(GL_TEXTURE_BUFFER, format, buffer_id);
  }
  RETURN_IF_ERROR(GetOpenGlErrors("Creating a GL texel buffer"));
  *gl_texture = std::move(texture);
  return absl::OkStatus();
}

}  // namespace gl
}  // namespace sorvane
