/*
 * Implements Tensor, which keeps up to three copies of one array: a malloc'd CPU buffer, a GL
 * shader-storage buffer holding the same bytes, and an RGBA float texture holding the packed
 * layout chosen by LayoutDimensions. `valid_` records which copies are current, and all copy state
 * is guarded by `view_mutex_`. A view takes the mutex, and PrepareRead brings the requested copy
 * up to date: the CPU copy by a GL read-back, the GL buffer by mapping in the CPU bytes, the
 * texture by repacking the CPU data into a staging array. The lock then passes to the returned
 * view, which releases it when destroyed. Each write view resets `valid_` to its own bit, so the
 * other copies are refreshed on their next read, and GL objects are deleted on the context that
 * last allocated one.
 */
#include "framework/formats/tensor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "gpu/gl_context.h"

namespace orvanta {
namespace {

// The BHWC reading of a shape for the texture layout. Extents between the
// batch and the last three fold into the height, so no data is dropped.
// In 64 bits: the folded height of a valid shape fits, since the product of
// all extents does.
struct Bhwc {
  // Each extent defaults to 1 so that missing extents leave products unchanged; shape {5} gives
  // b=5 and h=w=d=1.
  int64_t b = 1;
  int64_t h = 1;
  int64_t w = 1;
  int64_t d = 1;
};

// Example: {2,3,4,5,6} gives b=2, h=3*4=12, w=5, d=6; {2,4,5} gives b=2, h=1, w=4, d=5; {2,5}
// gives b=2, w=1, d=5.
Bhwc BhwcOf(const Tensor::Shape& shape) {
  const std::vector<int>& dims = shape.dims;
  const int n = static_cast<int>(dims.size());
  Bhwc r;
  if (n >= 1) r.b = dims[0];
  if (n >= 4) {
    for (int i = 1; i <= n - 3; ++i) r.h *= dims[i];
  }
  if (n >= 3) r.w = dims[n - 2];
  if (n >= 2) r.d = dims[n - 1];
  return r;
}

// Ceiling of depth/4 for a non-negative depth: 4 gives 1, 5 gives 2, 0 gives 0.
int64_t Slices(int64_t depth) { return (depth + 3) / 4; }

// The smallest of the texture, renderbuffer and viewport limits, asked once.
int MaxTextureExtent() {
  // A function-local static, so the three queries run once, in whatever context is current on the
  // first call; later contexts reuse that minimum.
  static const int max_size = [] {
    GLint texture = 0, renderbuffer = 0, viewport[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    return std::min({texture, renderbuffer, viewport[0], viewport[1]});
  }();
  return max_size;
}

// The first caller's context decides the answer for every later call, whatever context those calls
// pass.
bool HasOesTextureFloat(const GlContext& context) {
  static const bool has = context.HasGlExtension("OES_texture_float") ||
                          context.HasGlExtension("GL_OES_texture_float");
  return has;
}

// Fatal rather than returned, so even the checked read views end the process when no context is
// bound.
std::shared_ptr<GlContext> CurrentGlContextOrDie() {
  std::shared_ptr<GlContext> context = GlContext::GetCurrent();
  CHECK(context != nullptr) << "GlContext is not bound to the thread.";
  return context;
}

constexpr char kNoTextureLayout[] =
    "The tensor can't fit into OpenGL Texture2D View.";

// Formats the enum as hexadecimal; 1280 becomes "0x500".
std::string GlErrorText(GLenum error) {
  return absl::StrCat("0x", absl::Hex(error));
}

}  // namespace

namespace tensor_internal {

// Worked case: shape {1,4,5,6} has 120 elements, d=6 gives 2 slices, texels=2*1*4*5=40, width
// 5*2=10, height 4. Width and height are written only when true is returned, except for a
// zero-element shape.
bool LayoutDimensions(const Tensor::Shape& shape, int max_size, int* width,
                      int* height) {
  const int64_t elements = shape.num_elements();
  // A shape that holds nothing has no layout.
  if (elements < 0) return false;
  // No element still takes one texel: GL has no empty texture.
  if (elements == 0) {
    *width = 1;
    *height = 1;
    // Reports failure only for a max_size below 1, even though 1x1 was already written.
    return max_size >= 1;
  }
  const Bhwc bhwc = BhwcOf(shape);
  const int64_t slices = Slices(bhwc.d);
  // At most the element count, which fits.
  const int64_t texels = slices * bhwc.b * bhwc.h * bhwc.w;
  // One tensor row per texture row.
  int64_t w = bhwc.w * slices;
  int64_t h = w > 0 ? (texels + w - 1) / w : 0;
  // The row layout is kept only when both extents are within the limit.
  if (w > 0 && w <= max_size && h <= max_size) {
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
  }
  // Fallback: a power-of-two width at or below sqrt(texels). For {1,1,20,4} with max_size 16, the
  // row width 20 is too wide; sqrt(20)≈4.47 gives width 4 and height 5. Because the width is at
  // most the root, the height is the extent that can exceed max_size.
  const float root = std::sqrt(static_cast<float>(texels));
  w = int64_t{1} << static_cast<int>(std::floor(std::log2(root)));
  h = (texels + w - 1) / w;
  if (w > max_size || h > max_size) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

// GL major version 3 or higher gets immutable RGBA32F storage; anything lower takes the GLES 2
// path.
TextureStorage TextureStorageForGlVersion(int gl_major_version) {
  return gl_major_version >= 3 ? TextureStorage::kImmutableRgba32f
                               : TextureStorage::kGles2TexImageFloat;
}

}  // namespace tensor_internal

// Fatal on failure; the first call must have a current GL context, because MaxTextureExtent
// queries it.
void Tensor::OpenGlTexture2dView::GetLayoutDimensions(const Shape& shape,
                                                      int* width,
                                                      int* height) {
  CHECK(tensor_internal::LayoutDimensions(shape, MaxTextureExtent(), width,
                                          height))
      << kNoTextureLayout;
}

// Delegates with default quantization (scale 1, zero point 0).
Tensor::Tensor(ElementType element_type, const Shape& shape,
               MemoryManager* memory_manager)
    : Tensor(element_type, shape, QuantizationParameters(), memory_manager) {}

// No copy exists yet: `valid_` starts at kValidNone, so a read view fails until a write view has
// been taken.
Tensor::Tensor(ElementType element_type, const Shape& shape,
               const QuantizationParameters& quantization_parameters,
               MemoryManager* /*memory_manager*/)
    : element_type_(element_type),
      shape_(shape),
      quantization_parameters_(quantization_parameters) {}

// A tensor with a live view is never moved, so the source's lock is free.
Tensor::Tensor(Tensor&& other) ABSL_NO_THREAD_SAFETY_ANALYSIS
    : element_type_(std::exchange(other.element_type_, ElementType::kNone)),
      shape_(other.shape_),
      quantization_parameters_(other.quantization_parameters_) {
  // Every handle passes over and the source gets the sentinels, so the source's destructor frees
  // nothing. The source's element type becomes kNone, so its bytes() is 0.
  valid_ = std::exchange(other.valid_, kValidNone);
  cpu_buffer_ = std::exchange(other.cpu_buffer_, nullptr);
  gl_context_ = std::move(other.gl_context_);
  other.gl_context_.reset();
  opengl_texture2d_ = std::exchange(other.opengl_texture2d_, GL_INVALID_INDEX);
  frame_buffer_ = std::exchange(other.frame_buffer_, GL_INVALID_INDEX);
  opengl_buffer_ = std::exchange(other.opengl_buffer_, GL_INVALID_INDEX);
  texture_width_ = other.texture_width_;
  texture_height_ = other.texture_height_;
}

// Invalidate queues GL deletion on the stored context; the context pointer is dropped only after
// that, under the lock.
Tensor::~Tensor() {
  Invalidate();
  absl::MutexLock lock(&view_mutex_);
  gl_context_.reset();
}

int Tensor::element_size() const {
  switch (element_type_) {
    case ElementType::kNone:
      return 0;
    case ElementType::kFloat16:
      return 2;
    case ElementType::kFloat32:
    case ElementType::kInt32:
      return 4;
    case ElementType::kUInt8:
    case ElementType::kInt8:
    case ElementType::kChar:
    case ElementType::kBool:
      return 1;
  }
  // Reached only by a value outside the listed enumerators.
  return 0;
}

void Tensor::Invalidate() {
  GLuint texture, frame_buffer, buffer;
  std::shared_ptr<GlContext> context;
  {
    // The handles and the context are swapped out under the lock, then deletion is scheduled after
    // it is released.
    absl::MutexLock lock(&view_mutex_);
    texture = std::exchange(opengl_texture2d_, GL_INVALID_INDEX);
    frame_buffer = std::exchange(frame_buffer_, GL_INVALID_INDEX);
    buffer = std::exchange(opengl_buffer_, GL_INVALID_INDEX);
    context = gl_context_;
    std::free(cpu_buffer_);
    cpu_buffer_ = nullptr;
  }
  const bool any_gl = texture != GL_INVALID_INDEX ||
                      frame_buffer != GL_INVALID_INDEX ||
                      buffer != GL_INVALID_INDEX;
  // Handles with no recorded context are dropped without a GL call.
  if (!any_gl || context == nullptr) return;
  // The lambda captures the handle values, not `this`, so it can run after the tensor is gone.
  context->RunWithoutWaiting([texture, frame_buffer, buffer] {
    if (texture != GL_INVALID_INDEX) glDeleteTextures(1, &texture);
    if (frame_buffer != GL_INVALID_INDEX) {
      glDeleteFramebuffers(1, &frame_buffer);
    }
    if (buffer != GL_INVALID_INDEX) glDeleteBuffers(1, &buffer);
  });
}

void Tensor::AllocateCpuBuffer() const {
  // Only the first call allocates; later calls reuse the buffer, which is sized by bytes() at that
  // first call.
  if (cpu_buffer_ == nullptr) {
    // malloc(0) may return null; one byte keeps "allocated" meaningful.
    cpu_buffer_ = std::malloc(std::max<size_t>(bytes(), 1));
    CHECK(cpu_buffer_ != nullptr) << "out of memory for " << bytes()
                                  << " tensor bytes";
  }
}

void Tensor::AllocateOpenGlBuffer() const {
  if (opengl_buffer_ != GL_INVALID_INDEX) return;
  // Records the current context, or dies when none is bound; deletion and read-back run there
  // later.
  gl_context_ = CurrentGlContextOrDie();
  glGenBuffers(1, &opengl_buffer_);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, opengl_buffer_);
  // Storage only, with no data; its contents stay undefined until a write view or
  // UpdateOpenGlBuffer fills them.
  glBufferData(GL_SHADER_STORAGE_BUFFER, bytes(), nullptr, GL_STREAM_COPY);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

absl::Status Tensor::AllocateOpenGlTexture2d() const {
  if (opengl_texture2d_ != GL_INVALID_INDEX) return absl::OkStatus();
  // First: the limits are asked in the current context.
  std::shared_ptr<GlContext> context = CurrentGlContextOrDie();
  if (!tensor_internal::LayoutDimensions(shape_, MaxTextureExtent(),
                                         &texture_width_, &texture_height_)) {
    return absl::InvalidArgumentError(kNoTextureLayout);
  }
  // Replaced only after the layout succeeds, so a refused shape leaves the recorded context as it
  // was.
  gl_context_ = std::move(context);
  glGenTextures(1, &opengl_texture2d_);
  glBindTexture(GL_TEXTURE_2D, opengl_texture2d_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  switch (tensor_internal::TextureStorageForGlVersion(
      gl_context_->gl_major_version())) {
    case tensor_internal::TextureStorage::kGles2TexImageFloat: {
      // A power of two has one bit set: 8&7 is 0, while 6&5 is 4.
      auto power_of_two = [](int v) { return v > 0 && (v & (v - 1)) == 0; };
      // GLES 2 textures with a non-power-of-two size must clamp at the edges to be complete.
      if (!power_of_two(texture_width_) || !power_of_two(texture_height_)) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      }
      CHECK(HasOesTextureFloat(*gl_context_))
          << "OES_texture_float extension required in order to use Orvanta "
             "tensor "
          << "with GLES 2.0";
      // A null pointer allocates uninitialised storage; UpdateOpenGlTexture2d fills it.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, texture_width_, texture_height_,
                   0, GL_RGBA, GL_FLOAT, nullptr);
      break;
    }
    case tensor_internal::TextureStorage::kImmutableRgba32f:
      // One immutable level, with the level range limited to it.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
      glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA32F, texture_width_,
                     texture_height_);
      break;
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  // Made now but bound only during read-back, where the texture is attached.
  glGenFramebuffers(1, &frame_buffer_);
  return absl::OkStatus();
}

absl::Status Tensor::PrepareRead(int gpu_bit) const {
  // Checked before anything else, so even a request for a GL copy is refused on an unwritten
  // tensor.
  if (valid_ == kValidNone) {
    return absl::InvalidArgumentError(
        "Tensor must be written prior to read from.");
  }
  if (gpu_bit == 0) return UpdateCpuCopy();
  // A GL copy is filled only from the CPU copy or itself. With valid_ 4 (buffer) and gpu_bit 8,
  // 4&(1|8)=0, so it is refused. With valid_ 1, 1&9=1, so the texture is uploaded.
  if ((valid_ & (kCpuValid | gpu_bit)) == 0) {
    return absl::InvalidArgumentError(
        "Tensor conversion between different GPU backing formats is not "
        "supported yet.");
  }
  // Any bit other than kGlBufferValid takes the texture path.
  return gpu_bit == kGlBufferValid ? UpdateOpenGlBuffer()
                                   : UpdateOpenGlTexture2d();
}

void Tensor::LockForRead(int gpu_bit) const {
  // Intentionally still held on return; the view built from the result adopts the lock.
  view_mutex_.Lock();
  const absl::Status status = PrepareRead(gpu_bit);
  CHECK(status.ok()) << status.message();
}

// With what "Input tensor" and index 1, the message reads "Input tensor 1 cannot be read: …". With
// index -1 the number and its space are left out.
absl::Status Tensor::LockForRead(int gpu_bit, const InputName& input) const {
  view_mutex_.Lock();
  const absl::Status status = PrepareRead(gpu_bit);
  if (status.ok()) return status;
  view_mutex_.Unlock();
  return absl::Status(
      status.code(),
      absl::StrCat(input.what,
                   input.index >= 0 ? absl::StrCat(" ", input.index) : "",
                   " cannot be read: ", status.message()));
}

absl::Status Tensor::UpdateCpuCopy() const {
  // Allocated before the check, because the read-back copies into this buffer.
  AllocateCpuBuffer();
  if (valid_ & kCpuValid) return absl::OkStatus();
  if (absl::Status read_back = ReadBackGpuToCpu(); !read_back.ok()) {
    return absl::Status(
        read_back.code(),
        absl::StrCat("ReadBackGpuToCpu failed: ", read_back.message()));
  }
  // Set only after a successful read-back, so a failure leaves the CPU copy marked stale.
  valid_ |= kCpuValid;
  return absl::OkStatus();
}

Tensor::CpuReadView Tensor::GetCpuReadView() const {
  LockForRead(0);
  return CpuReadView(cpu_buffer_, &view_mutex_);
}

absl::StatusOr<Tensor::CpuReadView> Tensor::GetCpuReadView(
    const InputName& input) const {
  if (absl::Status status = LockForRead(0, input); !status.ok()) return status;
  return CpuReadView(cpu_buffer_, &view_mutex_);
}

Tensor::CpuWriteView Tensor::GetCpuWriteView() const {
  // Takes no read-back: the writer overwrites the copy, and setting `valid_` to kCpuValid alone
  // marks both GL copies stale.
  view_mutex_.Lock();
  AllocateCpuBuffer();
  valid_ = kCpuValid;
  return CpuWriteView(cpu_buffer_, &view_mutex_);
}

absl::Status Tensor::ReadBackGpuToCpu() const {
  // The buffer wins when both GL bits are set. Run waits for the lambda, so the CPU buffer is
  // filled on return.
  if (valid_ & kGlBufferValid) {
    if (gl_context_ == nullptr) {
      return absl::InternalError("GL buffer without a GL context");
    }
    return gl_context_->Run([this]() -> absl::Status {
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, opengl_buffer_);
      const void* mapped = glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0,
                                            bytes(), GL_MAP_READ_BIT);
      if (mapped == nullptr) {
        const GLenum error = glGetError();
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        return absl::InternalError(
            absl::StrCat("glMapBufferRange failed: ", GlErrorText(error)));
      }
      std::memcpy(cpu_buffer_, mapped, bytes());
      // GL_FALSE means the store was corrupted while mapped, so the copied bytes cannot be
      // trusted.
      const GLboolean intact = glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
      if (intact != GL_TRUE) {
        return absl::DataLossError(
            "GL buffer contents were lost while mapped");
      }
      return absl::OkStatus();
    });
  }
  if (valid_ & kGlTextureValid) {
    if (gl_context_ == nullptr) {
      return absl::InternalError("GL texture without a GL context");
    }
    if (element_type_ != ElementType::kFloat32) {
      return absl::InternalError("GL texture of a non-float32 tensor");
    }
    return gl_context_->Run([this]() -> absl::Status {
      // Reading a float texture through a framebuffer needs this extension; it is checked on the
      // tensor's own context.
      if (!gl_context_->HasGlExtension("GL_EXT_color_buffer_float")) {
        return absl::UnavailableError(
            "Reading back a float texture needs GL_EXT_color_buffer_float");
      }
      const Bhwc bhwc = BhwcOf(shape_);
      // Floats per position: with d=6 there are 2 slices, so stride is 8. Position i starts at
      // float 8i, and only its first 6 floats are kept.
      const size_t stride = 4 * Slices(bhwc.d);
      std::vector<float> staging(
          static_cast<size_t>(texture_width_) * texture_height_ * 4, 0.0f);
      glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer_);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                             GL_TEXTURE_2D, opengl_texture2d_, 0);
      const GLenum completeness = glCheckFramebufferStatus(GL_FRAMEBUFFER);
      if (completeness != GL_FRAMEBUFFER_COMPLETE) {
        return absl::InternalError(
            absl::StrCat("Tensor read-back framebuffer incomplete: ",
                         GlErrorText(completeness)));
      }
      // An RGBA float row is 16*width bytes, always a multiple of 4, so the rows are packed.
      glPixelStorei(GL_PACK_ALIGNMENT, 4);
      glReadPixels(0, 0, texture_width_, texture_height_, GL_RGBA, GL_FLOAT,
                   staging.data());
      const GLenum error = glGetError();
      if (error != GL_NO_ERROR) {
        return absl::InternalError(
            absl::StrCat("glReadPixels failed: ", GlErrorText(error)));
      }
      // The staging array can be longer than positions*stride when the last texture row is partly
      // filled; that tail is ignored.
      const size_t positions =
          static_cast<size_t>(bhwc.b) * bhwc.h * bhwc.w;
      float* out = static_cast<float*>(cpu_buffer_);
      for (size_t i = 0; i < positions; ++i) {
        std::memcpy(out + i * bhwc.d, staging.data() + i * stride,
                    bhwc.d * sizeof(float));
      }
      return absl::OkStatus();
    });
  }
  // Reached only when neither GL bit is set.
  return absl::FailedPreconditionError(absl::StrCat(
      "Failed to read back data from GPU to CPU. Valid formats: ", valid_));
}

void Tensor::WarnIfForeignContext(const char* view_name) const {
  // Warns only when some other context is current, not when none is.
  if (gl_context_ == nullptr || gl_context_->IsCurrent() ||
      !GlContext::IsAnyContextCurrent()) {
    return;
  }
  // One flag for the whole process, so only the first offending view name is ever logged.
  static std::once_flag warned;
  std::call_once(warned, [view_name] {
    LOG(WARNING) << "Tensor::" << view_name
                 << " is not executed on the same GL context where GL buffer "
                    "was created. Note that Tensor has limited "
                    "synchronization support when sharing OpenGl objects "
                    "between multiple OpenGL contexts.";
  });
}

absl::Status Tensor::UpdateOpenGlBuffer() const {
  // Warns only about an existing, current buffer; a new allocation records the current context
  // instead.
  if (valid_ & kGlBufferValid) WarnIfForeignContext("GetOpenGlBufferReadView");
  AllocateOpenGlBuffer();
  // PrepareRead guarantees that either this bit or the CPU copy is valid, so the code past here
  // uploads from the CPU.
  if (valid_ & kGlBufferValid) return absl::OkStatus();
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, opengl_buffer_);
  void* mapped =
      glMapBufferRange(GL_SHADER_STORAGE_BUFFER, 0, bytes(),
                       GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
  if (mapped == nullptr) {
    const GLenum error = glGetError();
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    return absl::InternalError(
        absl::StrCat("glMapBufferRange failed: ", GlErrorText(error)));
  }
  std::memcpy(mapped, cpu_buffer_, bytes());
  glUnmapBuffer(GL_SHADER_STORAGE_BUFFER);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  valid_ |= kGlBufferValid;
  return absl::OkStatus();
}

Tensor::OpenGlBufferView Tensor::GetOpenGlBufferReadView() const {
  LockForRead(kGlBufferValid);
  return OpenGlBufferView(opengl_buffer_, &view_mutex_);
}

absl::StatusOr<Tensor::OpenGlBufferView> Tensor::GetOpenGlBufferReadView(
    const InputName& input) const {
  if (absl::Status status = LockForRead(kGlBufferValid, input); !status.ok()) {
    return status;
  }
  return OpenGlBufferView(opengl_buffer_, &view_mutex_);
}

// Unlike the read view, nothing is uploaded: valid_ becomes only kGlBufferValid, so the next CPU
// read view reads the buffer back.
Tensor::OpenGlBufferView Tensor::GetOpenGlBufferWriteView() const {
  view_mutex_.Lock();
  WarnIfForeignContext("GetOpenGlBufferWriteView");
  AllocateOpenGlBuffer();
  valid_ = kGlBufferValid;
  return OpenGlBufferView(opengl_buffer_, &view_mutex_);
}

absl::Status Tensor::UpdateOpenGlTexture2d() const {
  // The texture holds 32-bit floats; other element types would not fit the
  // staging layout.
  if (element_type_ != ElementType::kFloat32) {
    return absl::InvalidArgumentError(absl::StrCat(
        "OpenGL texture views need a float32 tensor, not element type ",
        static_cast<int>(element_type_)));
  }
  if (absl::Status allocated = AllocateOpenGlTexture2d(); !allocated.ok()) {
    return allocated;
  }
  // An already valid texture needs no upload; otherwise PrepareRead has ensured the CPU copy is
  // current.
  if (valid_ & kGlTextureValid) return absl::OkStatus();
  const Bhwc bhwc = BhwcOf(shape_);
  const size_t stride = 4 * Slices(bhwc.d);
  // Zero-filled, so padding channels past d and texels after the last position read as 0.
  std::vector<float> staging(
      static_cast<size_t>(texture_width_) * texture_height_ * 4, 0.0f);
  const size_t positions = static_cast<size_t>(bhwc.b) * bhwc.h * bhwc.w;
  const float* in = static_cast<const float*>(cpu_buffer_);
  for (size_t i = 0; i < positions; ++i) {
    // Example with d=6: position i's 6 floats go to staging offset 8i, leaving two zero channels
    // in its second texel.
    std::memcpy(staging.data() + i * stride, in + i * bhwc.d,
                bhwc.d * sizeof(float));
  }
  glBindTexture(GL_TEXTURE_2D, opengl_texture2d_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Replaces the whole texture from the staging array.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texture_width_, texture_height_,
                  GL_RGBA, GL_FLOAT, staging.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  valid_ |= kGlTextureValid;
  return absl::OkStatus();
}

Tensor::OpenGlTexture2dView Tensor::GetOpenGlTexture2dReadView() const {
  // Fatal for a non-float32 tensor or a shape that fits no texture; the checked form below returns
  // these as a status.
  LockForRead(kGlTextureValid);
  return OpenGlTexture2dView(opengl_texture2d_, &view_mutex_);
}

absl::StatusOr<Tensor::OpenGlTexture2dView> Tensor::GetOpenGlTexture2dReadView(
    const InputName& input) const {
  if (absl::Status status = LockForRead(kGlTextureValid, input); !status.ok()) {
    return status;
  }
  return OpenGlTexture2dView(opengl_texture2d_, &view_mutex_);
}

}  // namespace orvanta
