/*
 * Tests the GL buffer, shader, program and texture wrappers against real EGL contexts, with no
 * shared contexts. Most tests run their body through InContext with an orvanta::GlContext current,
 * and end with GetOpenGlErrors so that any GL error left behind fails the test. Other tests check
 * where a released object is deleted. One drops a buffer on a thread with nothing current and
 * expects the buffer gone from its context. Another releases a buffer while a foreign bare EGL
 * context is current, expects exactly one log line caught by LineCollector, and expects the buffer
 * to still exist.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "gmock/gmock.h"
#include "gpu/gl_context.h"
#include "gtest/gtest.h"
#include "sorvane/gl/gl_buffer.h"
#include "sorvane/gl/gl_errors.h"
#include "sorvane/gl/gl_program.h"
#include "sorvane/gl/gl_shader.h"
#include "sorvane/gl/gl_texture.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

using ::testing::HasSubstr;

// Passes create_thread straight to GlContext::Create; the drop test uses both values. On failure
// it records a failed expectation and returns nullptr, so each caller needs its own ASSERT_NE
// before dereferencing.
std::shared_ptr<orvanta::GlContext> MakeContext(bool create_thread) {
  absl::StatusOr<std::shared_ptr<orvanta::GlContext>> context =
      orvanta::GlContext::Create(EGL_NO_CONTEXT, create_thread);
  EXPECT_TRUE(context.ok()) << context.status();
  return context.ok() ? *std::move(context) : nullptr;
}

// Runs `body` with `context` current and expects it to succeed.
void InContext(orvanta::GlContext &context,
               absl::AnyInvocable<absl::Status()> body) {
  // Both a failing Run and an error status returned by `body` end up in `status`, so either one
  // fails the test through this single expectation.
  const absl::Status status = context.Run(std::move(body));
  EXPECT_TRUE(status.ok()) << status;
}

bool IsBuffer(orvanta::GlContext &context, GLuint id) {
  // Starts as true, so if Run never executes the lambda, the EXPECT_FALSE after the thread drop
  // fails instead of passing by default.
  bool is_buffer = true;
  context.Run([&] { is_buffer = glIsBuffer(id) == GL_TRUE; });
  return is_buffer;
}

// Collects the log lines that contain `needle`.
class LineCollector : public absl::LogSink {
 public:
  // Registers itself at construction and unregisters in the destructor, so only lines logged while
  // the collector is alive are captured.
  explicit LineCollector(std::string needle) : needle_(std::move(needle)) {
    absl::AddLogSink(this);
  }
  ~LineCollector() override { absl::RemoveLogSink(this); }
  // Send can be called on any thread that logs. The filter runs before the lock, and the mutex
  // guards only lines_.
  void Send(const absl::LogEntry &entry) override {
    const std::string message(entry.text_message());
    if (message.find(needle_) == std::string::npos) return;
    absl::MutexLock lock(&mutex_);
    lines_.push_back(message);
  }
  // Returns a copy taken under the lock, so the caller can index into it while logging continues.
  std::vector<std::string> lines() {
    absl::MutexLock lock(&mutex_);
    return lines_;
  }

 private:
  const std::string needle_;
  absl::Mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(GlBufferTest, CreateWriteReadAndCopyRoundTrip) {
  std::shared_ptr<orvanta::GlContext> context = MakeContext(false);
  ASSERT_NE(context, nullptr);
  InContext(*context, []() -> absl::Status {
    const std::vector<float> values = {1.5f, -2.0f, 3.25f, 4.0f,
                                       5.0f, 6.5f,  -7.0f, 8.0f};
    GlBuffer rw;
    EXPECT_TRUE(CreateReadWriteShaderStorageBuffer<float>(8, &rw).ok());
    // 8 floats × 4 bytes = 32.
    EXPECT_EQ(rw.bytes_size(), 32u);
    EXPECT_EQ(rw.target(), static_cast<GLenum>(GL_SHADER_STORAGE_BUFFER));
    std::vector<float> read(8, 99.0f);
    EXPECT_TRUE(rw.Read(absl::MakeSpan(read)).ok());
    // `read` was filled with 99 beforehand, so getting zeros back shows the creation call cleared
    // the storage.
    EXPECT_EQ(read, std::vector<float>(8, 0.0f)) << "created zeroed";
    EXPECT_TRUE(rw.Write(absl::MakeConstSpan(values)).ok());
    EXPECT_TRUE(rw.Read(absl::MakeSpan(read)).ok());
    EXPECT_EQ(read, values);

    GlBuffer ro;
    GlBuffer uniform;
    EXPECT_TRUE(
        CreateReadOnlyShaderStorageBuffer(absl::MakeConstSpan(values), &ro)
            .ok());
    EXPECT_TRUE(
        CreateUniformBuffer(absl::MakeConstSpan(values), &uniform).ok());
    EXPECT_EQ(uniform.target(), static_cast<GLenum>(GL_UNIFORM_BUFFER));
    for (const GlBuffer *buffer : {&ro, &uniform}) {
      std::vector<float> copy(8);
      EXPECT_TRUE(buffer->Read(absl::MakeSpan(copy)).ok());
      EXPECT_EQ(copy, values);
    }

    // Copy into a fresh buffer, then through views of their halves.
    GlBuffer target;
    EXPECT_TRUE(CreateReadWriteShaderStorageBuffer<float>(8, &target).ok());
    EXPECT_TRUE(CopyBuffer(ro, target).ok());
    EXPECT_TRUE(target.Read(absl::MakeSpan(read)).ok());
    EXPECT_EQ(read, values);
    GlBuffer low;
    GlBuffer high;
    // Bytes 0..15 of ro, which are floats 0..3.
    EXPECT_TRUE(ro.MakeView(0, 16, &low).ok());
    // Bytes 16..31 of target, which are floats 4..7.
    EXPECT_TRUE(target.MakeView(16, 16, &high).ok());
    // A view does not own its storage, so destroying `high` and `low` leaves target and ro intact.
    EXPECT_FALSE(high.has_ownership());
    // Copies ro's first four values over target's second half, which gives the repeated pattern
    // checked below.
    EXPECT_TRUE(CopyBuffer(low, high).ok());
    EXPECT_TRUE(target.Read(absl::MakeSpan(read)).ok());
    EXPECT_EQ(read, (std::vector<float>{1.5f, -2.0f, 3.25f, 4.0f, 1.5f, -2.0f,
                                        3.25f, 4.0f}));
    std::vector<float> part(4);
    // Writes values[4..7] through the view, putting target's second half back as it was.
    EXPECT_TRUE(high.Write(absl::MakeConstSpan(values).subspan(4)).ok());
    EXPECT_TRUE(high.Read(absl::MakeSpan(part)).ok());
    EXPECT_EQ(part, (std::vector<float>{5.0f, 6.5f, -7.0f, 8.0f}));
    GlBuffer outside;
    // Offset 24 + size 16 = 40 bytes, which runs past target's 32 bytes.
    EXPECT_EQ(target.MakeView(24, 16, &outside).code(),
              absl::StatusCode::kOutOfRange);
    // Returning this status makes any GL error raised by the steps above fail InContext.
    return GetOpenGlErrors("round trips");
  });
}

TEST(GlBufferTest, SizeMismatchesGiveTheirTexts) {
  std::shared_ptr<orvanta::GlContext> context = MakeContext(false);
  ASSERT_NE(context, nullptr);
  InContext(*context, []() -> absl::Status {
    GlBuffer four;
    GlBuffer eight;
    // `four` holds 16 bytes and `eight` holds 32, so each check below compares unequal sizes.
    EXPECT_TRUE(CreateReadWriteShaderStorageBuffer<float>(4, &four).ok());
    EXPECT_TRUE(CreateReadWriteShaderStorageBuffer<float>(8, &eight).ok());
    EXPECT_EQ(CopyBuffer(four, eight),
              absl::InvalidArgumentError(
                  "Read buffer does not match write buffer size."));
    // 7 floats = 28 bytes, 4 bytes short of the 32-byte buffer.
    std::vector<float> short_data(7);
    EXPECT_EQ(eight.Read(absl::MakeSpan(short_data)),
              absl::InvalidArgumentError("Read from buffer failed. Destination "
                                         "data is shorter than buffer."));
    // 5 floats = 20 bytes against a 16-byte buffer; this check looks only at the status code.
    const std::vector<float> long_data(5);
    EXPECT_EQ(four.Write(absl::MakeConstSpan(long_data)).code(),
              absl::StatusCode::kInvalidArgument);
    return absl::OkStatus();
  });
}

TEST(GlBufferTest, MisalignedRangeIsRefusedBeforeGl) {
  std::shared_ptr<orvanta::GlContext> context = MakeContext(false);
  ASSERT_NE(context, nullptr);
  InContext(*context, []() -> absl::Status {
    GLint alignment = 0;
    glGetIntegerv(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, &alignment);
    // With an alignment above 4, the view at offset 4 below is guaranteed to be misaligned.
    EXPECT_GT(alignment, 4);
    GlBuffer buffer;
    EXPECT_TRUE(CreateReadWriteShaderStorageBuffer<float>(64, &buffer).ok());
    GlBuffer misaligned;
    GlBuffer aligned;
    // Making the view succeeds; the alignment is checked only when the view is bound.
    EXPECT_TRUE(buffer.MakeView(4, 16, &misaligned).ok());
    EXPECT_TRUE(buffer.MakeView(alignment, 16, &aligned).ok());
    // The refusal message carries the offset and the queried alignment value.
    EXPECT_EQ(misaligned.BindToIndex(0),
              absl::InvalidArgumentError(absl::StrCat(
                  "GL buffer range at offset 4 is not a multiple of "
                  "GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT ",
                  alignment)));
    EXPECT_TRUE(aligned.BindToIndex(0).ok());
    return GetOpenGlErrors("binding");
  });
}

TEST(GlObjectsTest, CreationWithoutAContextIsRefused) {
  // Each refusal below depends on no context being current on the test thread.
  ASSERT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  GlBuffer buffer;
  EXPECT_EQ(CreateReadWriteShaderStorageBuffer<float>(4, &buffer).code(),
            absl::StatusCode::kFailedPrecondition);
  GlShader shader;
  EXPECT_EQ(GlShader::CompileShader(GL_COMPUTE_SHADER, "", &shader).code(),
            absl::StatusCode::kFailedPrecondition);
  GlTexture texture;
  const std::vector<float> texel(4);
  EXPECT_EQ(CreateReadOnlyImageTexture(1, 1, texel, &texture).code(),
            absl::StatusCode::kFailedPrecondition);
  // A refused creation leaves the buffer invalid.
  EXPECT_FALSE(buffer.is_valid());
}

// Made in a project context, dropped on a thread where nothing is current:
// the deletion runs in the context, with or without its own thread.
TEST(GlObjectsTest, DroppedWithoutAContextIsDeletedInItsOwn) {
  for (bool create_thread : {false, true}) {
    SCOPED_TRACE(create_thread ? "dedicated thread" : "caller's thread");
    std::shared_ptr<orvanta::GlContext> context = MakeContext(create_thread);
    ASSERT_NE(context, nullptr);
    GlBuffer buffer;
    InContext(*context, [&buffer] {
      return CreateReadWriteShaderStorageBuffer<float>(16, &buffer);
    });
    // The id is saved now because `buffer` is moved into the thread below.
    const GLuint id = buffer.id();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(IsBuffer(*context, id));
    // `dropped` goes out of scope at the end of the lambda, so the release runs on a thread where
    // no context is current.
    std::thread([moved = std::move(buffer)]() mutable {
      ASSERT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
      GlBuffer dropped = std::move(moved);
    }).join();
    // Runs after join, so the check happens once the thread has released the buffer.
    EXPECT_FALSE(IsBuffer(*context, id));
  }
}

// A bare EGL context, current on the calling thread while alive.
class BareEglContext {
 public:
  // If any step fails, context_ stays EGL_NO_CONTEXT, which is what the tests assert against.
  BareEglContext() {
    // Mesa's surfaceless display, left initialized: the project's contexts
    // use the same one.
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display == nullptr) return;
    display_ = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA,
                                    EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY ||
        !eglInitialize(display_, nullptr, nullptr)) {
      return;
    }
    const EGLint config_attributes[] = {
        EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR, EGL_SURFACE_TYPE,
        EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display_, config_attributes, &config, 1, &count) ||
        count < 1) {
      return;
    }
    // Binds the ES API before creating the context, so the context made is an OpenGL ES 3.1 one.
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint context_attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 1, EGL_NONE};
    // The share context is EGL_NO_CONTEXT, so two instances of this class never share objects.
    context_ =
        eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attributes);
  }
  // Makes nothing current before destroying a context that is still current on this thread. The
  // display is not terminated.
  ~BareEglContext() {
    if (context_ == EGL_NO_CONTEXT) return;
    if (eglGetCurrentContext() == context_) {
      eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(display_, context_);
  }
  bool MakeCurrent() const {
    return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) ==
           EGL_TRUE;
  }
  EGLContext context() const { return context_; }
  EGLDisplay display() const { return display_; }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
};

TEST(GlObjectsTest, DroppedUnderAForeignBareContextIsLeftAlone) {
  BareEglContext own;
  BareEglContext foreign;
  ASSERT_NE(own.context(), EGL_NO_CONTEXT);
  ASSERT_NE(foreign.context(), EGL_NO_CONTEXT);
  ASSERT_TRUE(own.MakeCurrent());
  GLuint id = 0;
  {
    GlBuffer buffer;
    ASSERT_TRUE(CreateReadWriteShaderStorageBuffer<float>(4, &buffer).ok());
    id = buffer.id();
    // With the buffer's own context no longer current and no project context involved, Release
    // leaves the buffer to its share group.
    ASSERT_TRUE(foreign.MakeCurrent());
    // Created after the buffer was made, so only the release line can match the needle.
    LineCollector errors("GL buffer released");
    buffer.Release();
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_THAT(errors.lines()[0], HasSubstr("left to its share group"));
  }
  // Back in the owning context, the buffer must still exist. The test then deletes it itself and
  // makes nothing current, so the destructors run with no context current.
  ASSERT_TRUE(own.MakeCurrent());
  EXPECT_EQ(glIsBuffer(id), GL_TRUE);
  glDeleteBuffers(1, &id);
  eglMakeCurrent(own.display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

// A compute program of one invocation per group that does nothing, and
// its shader.
absl::Status CreateEmptyProgram(GlShader *shader, GlProgram *program) {
  // The explicit local_size_x is required; the failure test below shows a compute shader without
  // it fails to link.
  RETURN_IF_ERROR(GlShader::CompileShader(
      GL_COMPUTE_SHADER,
      "#version 310 es\nlayout(local_size_x = 1) in;\nvoid main() {}\n",
      shader));
  return GlProgram::CreateWithShader(*shader, program);
}

// Compile and link failures carry the driver's log behind a fixed head;
// a dispatch is refused with zero or too many groups before GL sees it.
TEST(GlProgramTest, FailuresCarryTheLogAndDispatchIsChecked) {
  std::shared_ptr<orvanta::GlContext> context = MakeContext(false);
  ASSERT_NE(context, nullptr);
  InContext(*context, []() -> absl::Status {
    GlShader broken;
    const absl::Status compile = GlShader::CompileShader(
        GL_COMPUTE_SHADER, "#version 310 es\nvoid main() { nonsense; }\n",
        &broken);
    EXPECT_EQ(compile.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(
        std::string(compile.message()),
        ::testing::StartsWith("GL compute shader compilation failed: "));
    EXPECT_THAT(std::string(compile.message()), HasSubstr("nonsense"));

    // Compiles, but a compute program needs a fixed local size to link.
    GlShader no_local_size;
    EXPECT_TRUE(GlShader::CompileShader(GL_COMPUTE_SHADER,
                                        "#version 310 es\nvoid main() {}\n",
                                        &no_local_size)
                    .ok());
    GlProgram unlinked;
    const absl::Status link =
        GlProgram::CreateWithShader(no_local_size, &unlinked);
    EXPECT_EQ(link.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(link.message()),
                ::testing::StartsWith("GL program link failed: "));
    // The message is longer than its fixed head, so the driver's log was actually appended.
    EXPECT_GT(link.message().size(),
              std::string("GL program link failed: ").size());

    GlShader shader;
    GlProgram program;
    EXPECT_TRUE(CreateEmptyProgram(&shader, &program).ok());
    // A work-group count of 0 on any axis is refused as InvalidArgument.
    EXPECT_EQ(program.Dispatch(Vec3<uint32_t>(1, 0, 1)).code(),
              absl::StatusCode::kInvalidArgument);
    GLint max_x = 0;
    // Index 0 queries the x-axis limit; one more group than that limit is ResourceExhausted.
    glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, 0, &max_x);
    EXPECT_EQ(program.Dispatch(Vec3<uint32_t>(max_x + 1u, 1, 1)).code(),
              absl::StatusCode::kResourceExhausted);
    EXPECT_TRUE(program.Dispatch(Vec3<uint32_t>(2, 1, 1)).ok());
    return GetOpenGlErrors("program");
  });
}

// A dispatch puts back the program the caller had current, unless the
// caller deleted it while current: switching away freed it, and its name
// would be an error that the next GL check reports as its own.
TEST(GlProgramTest, DispatchRestoresOnlyACurrentProgramThatStillExists) {
  std::shared_ptr<orvanta::GlContext> context = MakeContext(false);
  ASSERT_NE(context, nullptr);
  InContext(*context, []() -> absl::Status {
    GlShader shader;
    GlProgram program;
    EXPECT_TRUE(CreateEmptyProgram(&shader, &program).ok());
    GlProgram callers;
    EXPECT_TRUE(GlProgram::CreateWithShader(shader, &callers).ok());
    GLint current = -1;

    // Makes the caller's own program current, so the dispatch below has to put it back.
    glUseProgram(callers.id());
    EXPECT_TRUE(program.Dispatch(Vec3<uint32_t>(1, 1, 1)).ok());
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, static_cast<GLint>(callers.id()));

    // A program deleted while it is current stays alive only until something else is made current.
    // Restoring it after the dispatch would name a program that no longer exists.
    const GLuint deleted = glCreateProgram();
    glAttachShader(deleted, shader.id());
    glLinkProgram(deleted);
    glUseProgram(deleted);
    glDeleteProgram(deleted);
    const absl::Status dispatched = program.Dispatch(Vec3<uint32_t>(1, 1, 1));
    EXPECT_TRUE(dispatched.ok()) << dispatched;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    // The dispatch leaves no program current rather than restoring the deleted one.
    EXPECT_EQ(current, 0);
    // Reports any GL error from the restore step as a test failure.
    return GetOpenGlErrors("restore");
  });
}

// Weights in an immutable RGBA32F texture read back through texelFetch.
TEST(GlTextureTest, ReadOnlyImageTextureIsSampledExactly) {
  std::shared_ptr<orvanta::GlContext> context = MakeContext(false);
  ASSERT_NE(context, nullptr);
  InContext(*context, []() -> absl::Status {
    // 3 × 2 texels × 4 channels = 24 floats.
    std::vector<float> texels(3 * 2 * 4);
    // The values -3, -2.5, … 8.5 are all exact in float, so the results can be compared with ==.
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = 0.5f * i - 3.0f;
    GlTexture texture;
    EXPECT_TRUE(CreateReadOnlyImageTexture(3, 2, texels, &texture).ok());
    // A 3 × 3 texture needs 36 floats, but only 24 are given.
    EXPECT_EQ(CreateReadOnlyImageTexture(3, 3, texels, &texture).code(),
              absl::StatusCode::kInvalidArgument);
    GlBuffer out;
    // 24 floats are six vec4s, one for each texel.
    EXPECT_TRUE(CreateReadWriteShaderStorageBuffer<float>(24, &out).ok());
    GlShader shader;
    const absl::Status compiled = GlShader::CompileShader(
        GL_COMPUTE_SHADER,
        "#version 310 es\n"
        "layout(local_size_x = 3, local_size_y = 2) in;\n"
        "layout(binding = 0) uniform highp sampler2D weights;\n"
        "layout(std430, binding = 0) buffer Out { vec4 data[]; };\n"
        "void main() {\n"
        "  ivec2 p = ivec2(gl_LocalInvocationID.xy);\n"
        "  data[p.y * 3 + p.x] = texelFetch(weights, p, 0);\n"
        "}\n",
        &shader);
    EXPECT_TRUE(compiled.ok()) << compiled;
    GlProgram program;
    EXPECT_TRUE(GlProgram::CreateWithShader(shader, &program).ok());
    EXPECT_TRUE(texture.BindAsSampler(0).ok());
    EXPECT_TRUE(out.BindToIndex(0).ok());
    // One 3 × 2 group: each invocation writes its texel to the row-major index p.y * 3 + p.x,
    // which matches the order of `texels`.
    EXPECT_TRUE(program.Dispatch(Vec3<uint32_t>(1, 1, 1)).ok());
    std::vector<float> read(24);
    EXPECT_TRUE(out.Read(absl::MakeSpan(read)).ok());
    EXPECT_EQ(read, texels);
    return GetOpenGlErrors("texture");
  });
}

}  // namespace
}  // namespace gl
}  // namespace sorvane
