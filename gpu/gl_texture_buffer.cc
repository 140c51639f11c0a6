/*
 * Stores a GpuBuffer's image in a GL texture and moves it between GPU and CPU. Create allocates
 * and uploads a texture on the current context, Wrap adopts one, and the destructor hands the
 * readers' combined sync point to the deletion callback. Read and write views are guarded by sync
 * points: every view first waits on the GPU for the last write, a write view also waits for
 * earlier readers, and finished views record new points through DidRead or ViewDoneWriting.
 * Read-back binds the texture to the context's utility framebuffer, drawing it first into an RGBA
 * texture when it cannot be attached. Converters registered at load link this storage to CPU image
 * frames.
 */
#include "gpu/gl_texture_buffer.h"

#include <cstring>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "gpu/gl_pixel_transfer.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Formats a GL error code as hexadecimal with a 0x prefix, for log lines and status messages.
std::string HexGlError(GLenum error) {
  return absl::StrCat("0x", absl::Hex(error));
}

// Draws a texture into a same-size RGBA texture, for formats that cannot be
// attached to a framebuffer (luminance, alpha).
struct ReadbackProgram {
  // Linked program whose input_texture sampler is set to texture unit 0.
  GLuint program = 0;
  // Vertex array with no attributes; the vertex shader reads only gl_VertexID.
  GLuint vertex_array = 0;
};

// Returns the shader's name, or 0 after deleting it when compilation fails, so callers only test
// for zero.
GLuint CompileShader(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Built per context through GetCachedAttachment; the factory returns null when either stage fails
// to compile or the link fails, which DrawIntoRgbaTexture reports as unimplemented.
const GlContextAttachment<ReadbackProgram> kReadbackProgram(
    [](GlContext&) -> internal::AttachmentPtr<ReadbackProgram> {
      // One triangle covering the viewport; each fragment copies its texel.
      static constexpr char kVertexShader[] = R"(#version 300 es
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
})";
      // The vertex shader above maps IDs 0, 1, 2 to p = (0,0), (2,0), (0,2) and clip positions
      // (-1,-1), (3,-1), (-1,3), a triangle whose inner part covers the whole viewport.
      static constexpr char kFragmentShader[] = R"(#version 300 es
precision highp float;
uniform highp sampler2D input_texture;
out highp vec4 color;
void main() {
  color = texelFetch(input_texture, ivec2(gl_FragCoord.xy), 0);
})";
      GLuint vertex = CompileShader(GL_VERTEX_SHADER, kVertexShader);
      GLuint fragment = CompileShader(GL_FRAGMENT_SHADER, kFragmentShader);
      GLuint program = 0;
      // Links only when both stages compiled; the shaders are deleted either way, which is allowed
      // once attached because the program keeps them.
      if (vertex != 0 && fragment != 0) {
        program = glCreateProgram();
        glAttachShader(program, vertex);
        glAttachShader(program, fragment);
        glLinkProgram(program);
        GLint linked = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
          glDeleteProgram(program);
          program = 0;
        }
      }
      if (vertex != 0) glDeleteShader(vertex);
      if (fragment != 0) glDeleteShader(fragment);
      if (program == 0) return nullptr;
      // The sampler is set once here to unit 0, matching the glActiveTexture(GL_TEXTURE0) in
      // DrawIntoRgbaTexture.
      glUseProgram(program);
      glUniform1i(glGetUniformLocation(program, "input_texture"), 0);
      glUseProgram(0);
      auto* result = new ReadbackProgram{program, 0};
      glGenVertexArrays(1, &result->vertex_array);
      // The custom deleter frees the program and vertex array, then the struct itself.
      return internal::AttachmentPtr<ReadbackProgram>(result, [](void* p) {
        auto* readback = static_cast<ReadbackProgram*>(p);
        glDeleteProgram(readback->program);
        glDeleteVertexArrays(1, &readback->vertex_array);
        delete readback;
      });
    });

// With the utility framebuffer bound: draws `view` into a new RGBA texture
// (`*rgba_texture`, which the caller deletes) and attaches that instead.
absl::Status DrawIntoRgbaTexture(GlContext& context, const GlTextureView& view,
                                 bool is_float, GLuint* rgba_texture) {
  // Null means the program could not be built in this context, so such formats cannot be read back
  // here.
  ReadbackProgram* readback = context.GetCachedAttachment(kReadbackProgram);
  if (readback == nullptr) {
    return absl::UnimplementedError(
        "This texture format cannot be read back in this GL context");
  }
  // The texture's name is stored in *rgba_texture before the completeness check, so ReadTexture
  // deletes it even when this function then fails.
  glGenTextures(1, rgba_texture);
  glBindTexture(GL_TEXTURE_2D, *rgba_texture);
  // Float sources get a 32-bit float target so glReadPixels can return GL_FLOAT; others get 8-bit
  // RGBA. One level, fixed storage.
  glTexStorage2D(GL_TEXTURE_2D, 1, is_float ? GL_RGBA32F : GL_RGBA8,
                 view.width(), view.height());
  glBindTexture(GL_TEXTURE_2D, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         *rgba_texture, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    return absl::UnimplementedError(
        "This texture format cannot be read back in this GL context");
  }
  // The viewport matches the texture size, so each fragment's integer gl_FragCoord fetches the
  // source texel at the same position, copying one to one.
  glViewport(0, 0, view.width(), view.height());
  glUseProgram(readback->program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(view.target(), view.name());
  glBindVertexArray(readback->vertex_array);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // Bindings are reset so later GL work in this context does not inherit the vertex array, texture
  // or program.
  glBindVertexArray(0);
  glBindTexture(view.target(), 0);
  glUseProgram(0);
  return absl::OkStatus();
}

// GLES reads back only RGBA (bytes, or floats from float buffers): read that
// and keep the frame's channels.
absl::Status ReadRgbaInto(int width, int height, bool is_float,
                          ImageFrame& frame) {
  // Floats take 4 bytes per channel and bytes 1; the frame must use the same size because elements
  // are copied without conversion.
  const int element_size = is_float ? 4 : 1;
  RET_CHECK_EQ(frame.ChannelSize(), element_size);
  const GLenum type = is_float ? GL_FLOAT : GL_UNSIGNED_BYTE;
  // An RGBA row is width*4*element_size bytes, always a multiple of 4, so with pack alignment 4 GL
  // writes rows with no padding between them.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  const int channels = frame.NumberOfChannels();
  if (channels == 4) {
    // Frame rows of 4 elements are 4-byte aligned and packed, as GL packs.
    RET_CHECK_EQ(frame.WidthStep(), width * 4 * element_size);
    DeclareGlReadBack(frame.MutablePixelData(), width, height, GL_RGBA, type,
                      4);
    glReadPixels(0, 0, width, height, GL_RGBA, type, frame.MutablePixelData());
  } else {
    // Other channel counts read into a packed RGBA scratch buffer and keep the first `channels`
    // elements of each pixel, honouring the frame's WidthStep. For width 2, 3 byte channels: each
    // scratch row is 8 bytes, and bytes 0-2 and 4-6 land at frame bytes 0-2 and 3-5; alpha is
    // dropped.
    const size_t rgba_row = static_cast<size_t>(width) * 4 * element_size;
    std::vector<uint8_t> rgba(rgba_row * height);
    glReadPixels(0, 0, width, height, GL_RGBA, type, rgba.data());
    const size_t pixel_bytes = static_cast<size_t>(channels) * element_size;
    for (int y = 0; y < height; ++y) {
      const uint8_t* src = rgba.data() + y * rgba_row;
      uint8_t* dst =
          frame.MutablePixelData() + static_cast<size_t>(y) * frame.WidthStep();
      for (int x = 0; x < width; ++x) {
        memcpy(dst + x * pixel_bytes, src + x * 4 * element_size, pixel_bytes);
      }
    }
  }
  // ReadTexture cleared earlier errors before binding, so an error here comes from the read-back
  // steps.
  if (GLenum error = glGetError(); error != GL_NO_ERROR) {
    return absl::InternalError(
        absl::StrCat("glReadPixels failed: ", HexGlError(error)));
  }
  return absl::OkStatus();
}

absl::Status ReadTexture(GlContext& context, const GlTextureView& view,
                         GpuBufferFormat format, ImageFrame& frame) {
  // The plane's texture info decides whether the data is float; half-float textures are read back
  // as 32-bit floats too.
  const GlTextureInfo& info = GlTextureInfoForGpuBufferFormat(
      format, view.plane(), context.GetGlVersion());
  const bool is_float =
      info.gl_type == GL_FLOAT || info.gl_type == GL_HALF_FLOAT;
  // The utility framebuffer is a per-context cached attachment; null means it could not be
  // created.
  GLuint* framebuffer = context.GetCachedAttachment(kUtilityFramebuffer);
  if (framebuffer == nullptr) {
    return absl::InternalError("Failed to create a framebuffer");
  }
  // Errors left by earlier work are not this read's.
  GlContext::LogUncheckedGlErrors(context.CheckForGlErrors());
  glBindFramebuffer(GL_FRAMEBUFFER, *framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, view.target(),
                         view.name(), 0);
  GLuint rgba_texture = 0;
  absl::Status status;
  // A texture the framebuffer cannot use as a color attachment is drawn into an RGBA texture of
  // the same size, which replaces it as the attachment.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    status = DrawIntoRgbaTexture(context, view, is_float, &rgba_texture);
  }
  // The read runs only when the framebuffer ended up complete; the drawn copy has the view's size,
  // so the view's width and height still apply.
  if (status.ok()) {
    status = ReadRgbaInto(view.width(), view.height(), is_float, frame);
  }
  // Cleanup runs whatever the status: detaching and unbinding leaves the shared utility
  // framebuffer empty for its next user, and a temporary RGBA texture, if one was generated, is
  // deleted.
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (rgba_texture != 0) glDeleteTextures(1, &rgba_texture);
  return status;
}

}  // namespace

// The consumer sync point starts as an empty multi point so DidRead can always add to it; the
// producer context stays null when none is passed.
GlTextureBuffer::GlTextureBuffer(GLenum target, GLuint name, int width,
                                 int height, GpuBufferFormat format,
                                 DeletionCallback deletion_callback,
                                 std::shared_ptr<GlContext> producer_context)
    : name_(name),
      width_(width),
      height_(height),
      format_(format),
      target_(target),
      consumer_multi_sync_(std::make_unique<GlMultiSyncPoint>()),
      deletion_callback_(std::move(deletion_callback)),
      producer_context_(std::move(producer_context)) {}

// No producer context: ConvertToImageFrame then needs a current context to read this texture back.
std::unique_ptr<GlTextureBuffer> GlTextureBuffer::Wrap(
    GLenum target, GLuint name, int width, int height, GpuBufferFormat format,
    DeletionCallback deletion_callback) {
  return std::unique_ptr<GlTextureBuffer>(new GlTextureBuffer(
      target, name, width, height, format, std::move(deletion_callback)));
}

// Records `context` as producer, which lets read-back run on it when no context is current.
std::unique_ptr<GlTextureBuffer> GlTextureBuffer::Wrap(
    GLenum target, GLuint name, int width, int height, GpuBufferFormat format,
    std::shared_ptr<GlContext> context, DeletionCallback deletion_callback) {
  return std::unique_ptr<GlTextureBuffer>(
      new GlTextureBuffer(target, name, width, height, format,
                          std::move(deletion_callback), std::move(context)));
}

// Starts with name 0 and no deletion callback; CreateInternal fills both, and its CHECK requires
// the callback to be empty.
std::unique_ptr<GlTextureBuffer> GlTextureBuffer::Create(int width, int height,
                                                         GpuBufferFormat format,
                                                         const void* data,
                                                         int alignment) {
  std::unique_ptr<GlTextureBuffer> buffer(
      new GlTextureBuffer(GL_TEXTURE_2D, 0, width, height, format, nullptr));
  if (!buffer->CreateInternal(data, alignment)) {
    LOG(WARNING) << "Failed to create a GL texture";
    return nullptr;
  }
  // The alignment stands for the bytes of a pixel, whatever the format.
  buffer->memory_counters_ =
      std::make_unique<PerfettoScopedMemoryObjectCounters>(
          "GlTextureBuffer", static_cast<uint64_t>(alignment) * width * height,
          /*per_node=*/false);
  return buffer;
}

std::unique_ptr<GlTextureBuffer> GlTextureBuffer::Create(
    const ImageFrame& image_frame) {
  // An empty frame is accepted only with zero area, giving a texture without data; a sized frame
  // without pixels is rejected.
  if (image_frame.IsEmpty() &&
      image_frame.Width() * image_frame.Height() != 0) {
    LOG(ERROR) << "Cannot upload an image frame without pixels";
    return nullptr;
  }
  const GpuBufferFormat format =
      GpuBufferFormatForImageFormat(image_frame.Format());
  if (!HasGlTextureInfo(format)) {
    LOG(ERROR) << "Image format " << image_frame.Format()
               << " has no GL texture format";
    return nullptr;
  }
  // Picks the unpack alignment whose padding reproduces the frame's row step. For width 3 with 3
  // one-byte channels, base is 9: step 12 gives 4, 9 gives 1, 10 gives 2, 16 gives 8. 4 is tested
  // first so rows already a multiple of 4 keep it and CreateInternal leaves GL_UNPACK_ALIGNMENT
  // alone.
  const int base = image_frame.Width() * image_frame.NumberOfChannels() *
                   image_frame.ByteDepth();
  const int step = image_frame.WidthStep();
  auto round_up = [base](int n) { return (base + n - 1) / n * n; };
  int alignment = 0;
  if (step == round_up(4)) {
    alignment = 4;
  } else if (step == base) {
    alignment = 1;
  } else if (step == round_up(2)) {
    alignment = 2;
  } else if (step == round_up(8)) {
    alignment = 8;
  }
  if (alignment != 0) {
    return Create(image_frame.Width(), image_frame.Height(), format,
                  image_frame.PixelData(), alignment);
  }
  // Padding that fits no GL alignment: upload a 4-aligned copy.
  ImageFrame aligned;
  // For base 9, a step of 20 matches none of 12, 9, 10 or 16, so the copy's rows become 12 bytes.
  absl::Status status =
      aligned.CopyFrom(image_frame, ImageFrame::kGlDefaultAlignmentBoundary);
  if (!status.ok()) {
    LOG(ERROR) << status;
    return nullptr;
  }
  return Create(aligned.Width(), aligned.Height(), format, aligned.PixelData(),
                4);
}

bool GlTextureBuffer::CreateInternal(const void* data, int alignment) {
  // The texture is created in the current context, which becomes the producer and, through the
  // deletion callback, the context that deletes it.
  std::shared_ptr<GlContext> context = GlContext::GetCurrent();
  if (context == nullptr) {
    LOG(WARNING) << "Cannot create a GL texture without a valid context";
    return false;
  }
  producer_context_ = context;
  if (!HasGlTextureInfo(format_)) {
    LOG(ERROR) << "unsupported format: " << static_cast<uint32_t>(format_);
    return false;
  }
  const GlVersion version = context->GetGlVersion();
  const GlTextureInfo& info = GlTextureInfoForGpuBufferFormat(format_, 0, version);
  // GLES2 has no glTexStorage2D, so formats needing immutable storage are refused there.
  if (info.immutable && version == GlVersion::kGLES2) {
    LOG(ERROR) << "Immutable GpuBuffer format requested is not supported in "
                  "this GlContext. Format was "
               << static_cast<uint32_t>(format_);
    return false;
  }
  // Earlier errors are logged and cleared so the glGetError below reflects only this allocation
  // and upload.
  GlContext::LogUncheckedGlErrors(context->CheckForGlErrors());
  glGenTextures(1, &name_);
  if (name_ == 0) return false;
  glBindTexture(target_, name_);
  // The unpack alignment changes only when there is data and it differs from GL's default of 4; it
  // is restored after the upload.
  if (alignment != 4 && data != nullptr) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  }
  // Outside GLES2, immutable formats and RGBA16F get fixed storage; other formats use
  // glTexImage2D, which also accepts null data to allocate without filling.
  if (version != GlVersion::kGLES2 &&
      (info.immutable || info.gl_internal_format == GL_RGBA16F)) {
    glTexStorage2D(target_, 1, info.gl_internal_format, width_, height_);
    // Immutable storage takes its pixels separately.
    if (data != nullptr) {
      DeclareGlUpload(data, width_, height_, info.gl_format, info.gl_type,
                      alignment);
      glTexSubImage2D(target_, 0, 0, 0, width_, height_, info.gl_format,
                      info.gl_type, data);
    }
  } else {
    DeclareGlUpload(data, width_, height_, info.gl_format, info.gl_type,
                    alignment);
    glTexImage2D(target_, 0, info.gl_internal_format, width_, height_, 0,
                 info.gl_format, info.gl_type, data);
  }
  // Read before the alignment is restored and parameters are set, so the error reflects the
  // allocation and upload.
  const GLenum error = glGetError();
  if (alignment != 4 && data != nullptr) glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  context->SetStandardTextureParams(target_, info.gl_internal_format);
  glBindTexture(target_, 0);
  if (error != GL_NO_ERROR) {
    LOG(ERROR) << "GL refused a " << width_ << "x" << height_
               << " texture of format " << static_cast<uint32_t>(format_)
               << ": error " << HexGlError(error);
    // The texture is deleted and name_ reset; no callback is set yet, so the destructor does
    // nothing for this buffer.
    glDeleteTextures(1, &name_);
    name_ = 0;
    return false;
  }
  CHECK(!deletion_callback_) << "!deletion_callback_";
  // The callback holds a reference to the creating context, so deletion is posted there even when
  // another context is current when the buffer dies; the readers' sync point is ignored.
  deletion_callback_ = [name = name_,
                        context](std::shared_ptr<GlSyncPoint> /*sync*/) {
    CHECK_NE(name, 0u) << "name_ != 0";
    // Posted, never waited for.
    context->RunWithoutWaiting([name] { glDeleteTextures(1, &name); });
  };
  return true;
}

// Runs the callback only when one is set, that is for created textures and wraps given one. The
// readers' multi sync point is moved out under the lock and passed as the argument.
GlTextureBuffer::~GlTextureBuffer() {
  if (deletion_callback_) {
    std::shared_ptr<GlSyncPoint> consumers;
    {
      absl::MutexLock lock(&consumer_sync_mutex_);
      consumers = std::move(consumer_multi_sync_);
    }
    deletion_callback_(std::move(consumers));
  }
}

// Every reader waits on the GPU for the last write. The view's done callback records a sync token
// from the view's context through DidRead, and capturing self keeps this buffer alive until the
// view ends. const_pointer_cast is needed because shared_from_this on a const object yields a
// pointer to const.
GlTextureView GlTextureBuffer::GetReadView(internal::types<GlTextureView>,
                                           int plane) const {
  std::shared_ptr<GlContext> gl_context = GlContext::GetCurrent();
  CHECK(gl_context) << "gl_context";
  CHECK_EQ(plane, 0) << "plane == 0";
  if (producer_sync_) producer_sync_->WaitOnGpu();
  auto self = std::const_pointer_cast<GlTextureBuffer>(shared_from_this());
  return GlTextureView(
      gl_context.get(), target_, name_, width_, height_, plane,
      [self](GlTextureView& view) {
        self->DidRead(view.gl_context()->CreateSyncToken());
      },
      nullptr);
}

// Waits for the last write, then Reuse waits for the readers of the old contents and clears
// producer_sync_, so the Updated call made when the view finishes writing passes its check.
GlTextureView GlTextureBuffer::GetWriteView(internal::types<GlTextureView>,
                                            int plane) {
  std::shared_ptr<GlContext> gl_context = GlContext::GetCurrent();
  CHECK(gl_context) << "gl_context";
  CHECK_EQ(plane, 0) << "plane == 0";
  if (producer_sync_) producer_sync_->WaitOnGpu();
  Reuse();
  auto self = shared_from_this();
  return GlTextureView(gl_context.get(), target_, name_, width_, height_, plane,
                       nullptr, [self](const GlTextureView& view) {
                         self->ViewDoneWriting(view);
                       });
}

// The token's context, when it has one, becomes the producer context; otherwise the earlier one is
// kept for read-back.
void GlTextureBuffer::Updated(std::shared_ptr<GlSyncPoint> prod_token) {
  CHECK(!producer_sync_)
      << "Updated existing texture which had not been marked for reuse!";
  CHECK(prod_token) << "prod_token";
  producer_sync_ = std::move(prod_token);
  if (producer_sync_->GetContext() != nullptr) {
    producer_context_ = producer_sync_->GetContext();
  }
}

// A null token is dropped with a warning logged at most five times. The lock is needed because
// views may finish reading on different threads at once.
void GlTextureBuffer::DidRead(std::shared_ptr<GlSyncPoint> cons_token) const {
  if (cons_token == nullptr) {
    LOG_FIRST_N(WARNING, 5) << "unexpected null sync in DidRead";
    return;
  }
  absl::MutexLock lock(&consumer_sync_mutex_);
  consumer_multi_sync_->Add(std::move(cons_token));
}

// Swaps in a fresh consumer point under the lock, so reads finishing afterwards belong to the new
// contents, and takes the producer point, leaving producer_sync_ null for the next Updated. The
// GPU wait on the old readers happens after the lock is released.
void GlTextureBuffer::Reuse() {
  std::unique_ptr<GlMultiSyncPoint> old_consumers;
  std::shared_ptr<GlSyncPoint> old_producer;
  {
    absl::MutexLock lock(&consumer_sync_mutex_);
    old_consumers = std::exchange(consumer_multi_sync_,
                                  std::make_unique<GlMultiSyncPoint>());
    old_producer = std::move(producer_sync_);
  }
  // Waiting on and destroying sync points may post work to other contexts.
  old_consumers->WaitOnGpu();
}

// Blocks the CPU; returns at once when nothing has been written since the last Reuse, or ever.
void GlTextureBuffer::WaitUntilComplete() const {
  if (producer_sync_) producer_sync_->Wait();
}

// Called from a write view's done callback; the token comes from the view's context, which Updated
// may record as producer.
void GlTextureBuffer::ViewDoneWriting(const GlTextureView& view) {
  Updated(view.gl_context()->CreateSyncToken());
}

// The destination frame, aligned to ImageFrame::kGlDefaultAlignmentBoundary, is allocated before
// any GL work, so format errors fail without needing a context.
std::shared_ptr<GpuBufferStorageImageFrame> ConvertToImageFrame(
    std::shared_ptr<GlTextureBuffer> buffer) {
  const kavemi::ImageFormat::Format image_format =
      ImageFormatForGpuBufferFormat(buffer->format());
  if (!ImageFrame::IsValidFormat(image_format)) {
    LOG(ERROR) << "GPU buffer format "
               << static_cast<uint32_t>(buffer->format())
               << " has no image frame format";
    return nullptr;
  }
  auto frame = std::make_shared<ImageFrame>();
  absl::Status status =
      frame->Reset(image_format, buffer->width(), buffer->height(),
                   ImageFrame::kGlDefaultAlignmentBoundary);
  if (!status.ok()) {
    LOG(ERROR) << status;
    return nullptr;
  }
  // The current context is preferred; otherwise the producer context set by Create, the context
  // overload of Wrap, or Updated.
  std::shared_ptr<GlContext> context = GlContext::GetCurrent();
  if (context == nullptr) context = buffer->GetProducerContext();
  if (context == nullptr) {
    LOG(ERROR) << "Cannot read back a GL texture without a GL context: "
                  "convert it within one";
    return nullptr;
  }
  // The read view is taken inside Run so it waits and records its read sync point on the chosen
  // context; it ends when the lambda returns, after ReadTexture.
  status = context->Run([&]() -> absl::Status {
    GlTextureView view =
        buffer->GetReadView(internal::types<GlTextureView>{}, 0);
    CHECK(view.gl_context()) << "view.gl_context()";
    return ReadTexture(*context, view, buffer->format(), *frame);
  });
  if (!status.ok()) {
    LOG(ERROR) << "Failed to read back a GL texture: " << status;
    return nullptr;
  }
  return std::make_shared<GpuBufferStorageImageFrame>(std::move(frame));
}

std::shared_ptr<GlTextureBuffer> ConvertFromImageFrame(
    std::shared_ptr<GpuBufferStorageImageFrame> storage) {
  // Create(ImageFrame) picks the upload alignment from the frame's row step; its unique pointer
  // converts to the shared one, and a null result stays null.
  return GlTextureBuffer::Create(*storage->image_frame());
}

namespace {

// Registration runs during static initialization; the constants only hold the results. The two
// converters let the storage registry move data between this texture storage and CPU image frames
// in either direction.
const auto kDefaultFactory = GlTextureBuffer::RegisterOnce();
const auto kToImageFrame =
    internal::GpuBufferStorageRegistry::Get()
        .RegisterConverter<GlTextureBuffer, GpuBufferStorageImageFrame>(
            ConvertToImageFrame);
const auto kFromImageFrame =
    internal::GpuBufferStorageRegistry::Get()
        .RegisterConverter<GpuBufferStorageImageFrame, GlTextureBuffer>(
            ConvertFromImageFrame);

}  // namespace
}  // namespace orvanta
