/*
 * Wraps GL buffer objects for the engine: creation, mapped reads, sub-data writes, copies, views
 * and indexed binding. The calls that issue GL commands, other than Release, check for a current
 * context and drain GL errors afterwards. Every temporary bind goes through ScopedBufferBinding,
 * so the host's binding on that target is restored. Owning buffers keep the GlObjectHome captured
 * at creation and hand deletion to it; views and references share the id without ownership, and
 * their offset is applied to every map, write, copy and range binding.
 */
#include "sorvane/gl/gl_buffer.h"

#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/race_detection.h"
#include "sorvane/gl/gl_errors.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

// Maps a target to the query for its current binding; targets not listed give GL_NONE, and then
// nothing is saved.
GLenum BindingQuery(GLenum target) {
  switch (target) {
    case GL_SHADER_STORAGE_BUFFER:
      return GL_SHADER_STORAGE_BUFFER_BINDING;
    case GL_UNIFORM_BUFFER:
      return GL_UNIFORM_BUFFER_BINDING;
    case GL_COPY_READ_BUFFER:
      return GL_COPY_READ_BUFFER_BINDING;
    case GL_COPY_WRITE_BUFFER:
      return GL_COPY_WRITE_BUFFER_BINDING;
    case GL_ARRAY_BUFFER:
      return GL_ARRAY_BUFFER_BINDING;
    case GL_TEXTURE_BUFFER:
      return GL_TEXTURE_BUFFER_BINDING;
    default:
      return GL_NONE;
  }
}

// Binds `id` to `target` and puts the previous binding back: the host's GL
// state is left as it was found.
class ScopedBufferBinding {
 public:
  // When the target has no query, previous_ stays 0, so the destructor unbinds the target instead
  // of restoring an earlier binding.
  ScopedBufferBinding(GLenum target, GLuint id) : target_(target) {
    const GLenum query = BindingQuery(target);
    if (query != GL_NONE) glGetIntegerv(query, &previous_);
    glBindBuffer(target, id);
  }
  ~ScopedBufferBinding() {
    // Runs whenever the scope ends, including the early returns in ReadBytes, so a failed map or
    // unmap still restores the binding.
    glBindBuffer(target_, static_cast<GLuint>(previous_));
  }
  ScopedBufferBinding(const ScopedBufferBinding &) = delete;
  ScopedBufferBinding &operator=(const ScopedBufferBinding &) = delete;

 private:
  GLenum target_;
  GLint previous_ = 0;
};

// Only shader-storage and uniform targets have an offset alignment limit here; for other targets
// BindToIndex binds a range without checking.
GLenum AlignmentQuery(GLenum target) {
  switch (target) {
    case GL_SHADER_STORAGE_BUFFER:
      return GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT;
    case GL_UNIFORM_BUFFER:
      return GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT;
    default:
      return GL_NONE;
  }
}

// Reached only for the two targets AlignmentQuery knows, so any target that is not uniform is
// shader storage.
const char *AlignmentName(GLenum target) {
  return target == GL_UNIFORM_BUFFER
             ? "GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT"
             : "GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT";
}

}  // namespace

GlBuffer::GlBuffer(GLenum target, GLuint id, size_t bytes_size, size_t offset,
                   bool has_ownership, GlObjectHome home)
    : target_(target),
      id_(id),
      bytes_size_(bytes_size),
      offset_(offset),
      has_ownership_(has_ownership),
      home_(std::move(home)) {}

// target_ is copied, not cleared; the moved-from object has id 0 and no ownership, so its
// destructor deletes nothing.
GlBuffer::GlBuffer(GlBuffer &&other) noexcept
    : target_(other.target_),
      id_(std::exchange(other.id_, 0)),
      bytes_size_(std::exchange(other.bytes_size_, 0)),
      offset_(std::exchange(other.offset_, 0)),
      has_ownership_(std::exchange(other.has_ownership_, false)),
      home_(std::move(other.home_)) {}

GlBuffer &GlBuffer::operator=(GlBuffer &&other) noexcept {
  if (this != &other) {
    // The buffer held so far is released before taking over the other, so an owned buffer is not
    // leaked; the self check keeps a buffer from releasing itself.
    Release();
    target_ = other.target_;
    id_ = std::exchange(other.id_, 0);
    bytes_size_ = std::exchange(other.bytes_size_, 0);
    offset_ = std::exchange(other.offset_, 0);
    has_ownership_ = std::exchange(other.has_ownership_, false);
    home_ = std::move(other.home_);
  }
  return *this;
}

GlBuffer::~GlBuffer() { Release(); }

void GlBuffer::Release() {
  if (has_ownership_ && id_ != 0) {
    // The id is captured by value because the fields are cleared just below, and the release can
    // run later on the home context.
    home_.Release("GL buffer", [id = id_] { glDeleteBuffers(1, &id); });
  }
  // target_ and home_ are kept; a zero id makes is_valid false and a second Release does nothing.
  id_ = 0;
  bytes_size_ = 0;
  offset_ = 0;
  has_ownership_ = false;
}

absl::Status GlBuffer::ReadBytes(void *data, size_t bytes) const {
  // Zero bytes return OK before the context check, so an empty read needs no context.
  if (bytes == 0) return absl::OkStatus();
  RETURN_IF_ERROR(RequireCurrentContext("Reading a GL buffer"));
  // Shader writes reach a mapping only after this barrier.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  ScopedBufferBinding binding(target_, id_);
  // Maps from offset_, the start of this view's range, not the start of the underlying buffer.
  const void *mapped =
      glMapBufferRange(target_, static_cast<GLintptr>(offset_),
                       static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT);
  if (mapped == nullptr) {
    // The queued errors are drained into the message; with none, the message only says the map
    // failed.
    const absl::Status errors = GetOpenGlErrors("glMapBufferRange");
    return absl::InternalError(
        absl::StrCat("Mapping GL buffer ", id_, " for reading failed",
                     errors.ok() ? "" : ": ", errors.message()));
  }
  std::memcpy(data, mapped, bytes);
  // GL_FALSE means the store was corrupted while mapped: the copy may be
  // garbage and is not returned as good data.
  if (glUnmapBuffer(target_) != GL_TRUE) {
    GetOpenGlErrors("glUnmapBuffer").IgnoreError();
    return absl::InternalError(absl::StrCat(
        "GL buffer ", id_, " was corrupted while mapped for reading"));
  }
  // Errors queued by the barrier, the binding or the map are still reported after a good unmap.
  return GetOpenGlErrors("Reading a GL buffer");
}

absl::Status GlBuffer::WriteBytes(const void *data, size_t bytes) {
  if (bytes == 0) return absl::OkStatus();
  RETURN_IF_ERROR(RequireCurrentContext("Writing a GL buffer"));
  ScopedBufferBinding binding(target_, id_);
  // The driver copies `data` inside the call, unseen by the race detector.
  base::DeclareRead(data, bytes);
  // Writes from offset_, so a view writes only into its own range; Write has already checked that
  // the bytes fit.
  glBufferSubData(target_, static_cast<GLintptr>(offset_),
                  static_cast<GLsizeiptr>(bytes), data);
  return GetOpenGlErrors("Writing a GL buffer");
}

// The new view's offset adds to this one's, so a view at 16 of a view at 8 starts 24 bytes into
// the buffer; it owns nothing and carries no home.
absl::Status GlBuffer::MakeView(size_t offset, size_t bytes_size,
                                GlBuffer *gl_buffer) const {
  // Tested in this order so that bytes_size_ - offset cannot wrap: in a 100-byte buffer, offset 60
  // allows up to 40 bytes and 41 is refused, while offset 101 fails on the first test.
  if (offset > bytes_size_ || bytes_size > bytes_size_ - offset) {
    return absl::OutOfRangeError(
        absl::StrCat("View of ", bytes_size, " bytes at ", offset,
                     " lies outside the buffer of ", bytes_size_, " bytes"));
  }
  *gl_buffer = GlBuffer(target_, id_, bytes_size, offset_ + offset,
                        /*has_ownership=*/false);
  return absl::OkStatus();
}

GlBuffer GlBuffer::MakeRef() const {
  // The same range as this object but without ownership, so dropping it never deletes the buffer.
  return GlBuffer(target_, id_, bytes_size_, offset_, /*has_ownership=*/false);
}

absl::Status GlBuffer::BindToIndex(uint32_t index) const {
  RETURN_IF_ERROR(RequireCurrentContext("Binding a GL buffer"));
  // At offset 0 the whole buffer is bound with glBindBufferBase, whatever bytes_size_ is.
  if (offset_ == 0) {
    glBindBufferBase(target_, index, id_);
    return GetOpenGlErrors("glBindBufferBase");
  }
  const GLenum query = AlignmentQuery(target_);
  if (query != GL_NONE) {
    GLint alignment = 0;
    glGetIntegerv(query, &alignment);
    // With alignment 16, offset 32 binds and offset 8 is refused before GL sees it; an alignment
    // of 0 skips the test.
    if (alignment > 0 && offset_ % static_cast<size_t>(alignment) != 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "GL buffer range at offset ", offset_, " is not a multiple of ",
          AlignmentName(target_), " ", alignment));
    }
  }
  glBindBufferRange(target_, index, id_, static_cast<GLintptr>(offset_),
                    static_cast<GLsizeiptr>(bytes_size_));
  return GetOpenGlErrors("glBindBufferRange");
}

absl::Status CopyBuffer(const GlBuffer &read_buffer,
                        const GlBuffer &write_buffer) {
  // The size check comes before the context check, so a mismatch is reported even with no context
  // current; two empty buffers return OK only when a context is current.
  if (read_buffer.bytes_size() != write_buffer.bytes_size()) {
    return absl::InvalidArgumentError(
        "Read buffer does not match write buffer size.");
  }
  RETURN_IF_ERROR(RequireCurrentContext("Copying a GL buffer"));
  if (read_buffer.bytes_size() == 0) return absl::OkStatus();
  // Shader writes to the source must land before the copy reads it.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  // The copy targets are used so that no other binding point is touched, and both bindings are
  // restored when the scope ends.
  ScopedBufferBinding read(GL_COPY_READ_BUFFER, read_buffer.id());
  ScopedBufferBinding write(GL_COPY_WRITE_BUFFER, write_buffer.id());
  glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER,
                      static_cast<GLintptr>(read_buffer.offset()),
                      static_cast<GLintptr>(write_buffer.offset()),
                      static_cast<GLsizeiptr>(read_buffer.bytes_size()));
  return GetOpenGlErrors("glCopyBufferSubData");
}

absl::Status CreateBuffer(GLenum target, GLenum usage, size_t bytes,
                          const void *data, GlBuffer *gl_buffer) {
  // The home is taken first, so a missing context fails before any GL call.
  ASSIGN_OR_RETURN(GlObjectHome home, GlObjectHome::Current("A GL buffer"));
  GetOpenGlErrors().IgnoreError();  // earlier errors are not ours
  GLuint id = 0;
  glGenBuffers(1, &id);
  // Wrapped as the owner before glBufferData, so if that call fails the early return deletes the
  // new id through Release.
  GlBuffer buffer(target, id, bytes, 0, /*has_ownership=*/true,
                  std::move(home));
  {
    ScopedBufferBinding binding(target, id);
    base::DeclareRead(data, bytes);
    // With null data GL allocates the bytes and leaves their contents undefined.
    glBufferData(target, static_cast<GLsizeiptr>(bytes), data, usage);
  }
  // Checked after the binding scope has closed, so the binding is restored either way; *gl_buffer
  // changes only on success.
  RETURN_IF_ERROR(GetOpenGlErrors("Creating a GL buffer"));
  *gl_buffer = std::move(buffer);
  return absl::OkStatus();
}

}  // namespace gl
}  // namespace sorvane
