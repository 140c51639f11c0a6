#ifndef SORVANE_GL_GL_BUFFER_H_
#define SORVANE_GL_GL_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "gpu/gl_base.h"
#include "sorvane/gl/gl_object_home.h"

namespace sorvane {
namespace gl {

// A GL buffer object, or a range of one. Move-only; the owning object
// deletes the buffer in the context it was made in (GlObjectHome). A view
// (MakeView, MakeRef) owns nothing and must not outlive its buffer. Every
// call but the destructor needs the buffer's context (or one sharing with
// it) current.
class GlBuffer {
 public:
  GlBuffer() = default;
  GlBuffer(GLenum target, GLuint id, size_t bytes_size, size_t offset,
           bool has_ownership, GlObjectHome home = GlObjectHome());
  GlBuffer(GlBuffer &&other) noexcept;
  GlBuffer &operator=(GlBuffer &&other) noexcept;
  GlBuffer(const GlBuffer &) = delete;
  GlBuffer &operator=(const GlBuffer &) = delete;
  ~GlBuffer();

  // Copies the buffer's bytes into `data`, which must hold them all. Shader
  // writes before the call are waited for; the data is never stale.
  template <typename T>
  absl::Status Read(absl::Span<T> data) const {
    if (data.size() * sizeof(T) < bytes_size_) {
      return absl::InvalidArgumentError(
          "Read from buffer failed. Destination data is shorter than buffer.");
    }
    return ReadBytes(data.data(), bytes_size_);
  }
  // Writes `data` at the start of the buffer (or range).
  template <typename T>
  absl::Status Write(absl::Span<const T> data) {
    if (data.size() * sizeof(T) > bytes_size_) {
      return absl::InvalidArgumentError(
          "Write to buffer failed. Source data is larger than buffer.");
    }
    return WriteBytes(data.data(), data.size() * sizeof(T));
  }

  // A view of `bytes_size` bytes from `offset` within this buffer or range.
  absl::Status MakeView(size_t offset, size_t bytes_size,
                        GlBuffer *gl_buffer) const;
  // A view of the whole buffer or range.
  GlBuffer MakeRef() const;

  // Binds to indexed binding point `index` of the target: the whole buffer,
  // or the range, whose offset must be a multiple of the device's
  // alignment for the target.
  absl::Status BindToIndex(uint32_t index) const;

  // Deletes the buffer now (see the class comment) and leaves this empty.
  void Release();

  GLenum target() const { return target_; }
  GLuint id() const { return id_; }
  size_t bytes_size() const { return bytes_size_; }
  size_t offset() const { return offset_; }
  bool is_valid() const { return id_ != 0; }
  bool has_ownership() const { return has_ownership_; }

 private:
  absl::Status ReadBytes(void *data, size_t bytes) const;
  absl::Status WriteBytes(const void *data, size_t bytes);

  GLenum target_ = GL_INVALID_ENUM;
  GLuint id_ = 0;
  size_t bytes_size_ = 0;
  size_t offset_ = 0;
  bool has_ownership_ = false;
  GlObjectHome home_;
};

// Copies `read_buffer` into `write_buffer`; both have the same size.
absl::Status CopyBuffer(const GlBuffer &read_buffer,
                        const GlBuffer &write_buffer);

// A buffer of `bytes` bytes for `target` with `usage`, filled from `data`
// when it is not null.
absl::Status CreateBuffer(GLenum target, GLenum usage, size_t bytes,
                          const void *data, GlBuffer *gl_buffer);

// A shader-storage buffer of `num_elements` zeroed elements of T.
template <typename T>
absl::Status CreateReadWriteShaderStorageBuffer(uint32_t num_elements,
                                                GlBuffer *gl_buffer) {
  const std::vector<T> zeros(num_elements, T());
  return CreateBuffer(GL_SHADER_STORAGE_BUFFER, GL_STREAM_COPY,
                      sizeof(T) * num_elements, zeros.data(), gl_buffer);
}

// A shader-storage buffer filled once with `data`.
template <typename T>
absl::Status CreateReadOnlyShaderStorageBuffer(absl::Span<const T> data,
                                               GlBuffer *gl_buffer) {
  return CreateBuffer(GL_SHADER_STORAGE_BUFFER, GL_STATIC_READ,
                      sizeof(T) * data.size(), data.data(), gl_buffer);
}

// A uniform buffer filled once with `data`.
template <typename T>
absl::Status CreateUniformBuffer(absl::Span<const T> data,
                                 GlBuffer *gl_buffer) {
  return CreateBuffer(GL_UNIFORM_BUFFER, GL_STATIC_DRAW,
                      sizeof(T) * data.size(), data.data(), gl_buffer);
}

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_GL_BUFFER_H_
