/*
 * Tests GlContext against a host context from the test base: sharing GL objects with it, running
 * jobs on a dedicated thread or on the caller, and restoring the previous binding. It also checks
 * that a threadless context is used by one thread at a time, and that fences order work across
 * contexts. Further tests cover multi-sync deduplication, attachment caching, device display
 * selection and version-string parsing.
 */
#include "gpu/gl_context.h"

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

// Reads one RGBA8 texel of `texture` in the current context.
std::vector<uint8_t> ReadTexel(GLuint texture) {
  // Attaches the texture to a temporary framebuffer and reads the texel at (0, 0). The framebuffer
  // binding is reset to 0 afterwards, not to what was bound before.
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         texture, 0);
  std::vector<uint8_t> texel(4, 0);
  glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  return texel;
}

// Uploads a 1x1 RGBA8 texture and unbinds it, leaving the texture binding at 0.
GLuint MakeTexture(const uint8_t rgba[4]) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               rgba);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

// The tests make their own contexts; the base's waits for their threads.
class GlContextTest : public GlContextTestBase {};

TEST_F(GlContextTest, SharesObjectsWithTheHostContext) {
  ASSERT_TRUE(host_.MakeCurrent());
  const uint8_t color[4] = {10, 20, 30, 40};
  GLuint texture = MakeTexture(color);
  // Completes the upload before the host lets go, so contexts in the same share group read the
  // final data.
  glFinish();
  host_.Release();

  // The same checks run for a dedicated-thread context and for a caller-thread context.
  for (bool create_thread : {true, false}) {
    SCOPED_TRACE(create_thread);
    auto context = GlContext::Create(host_.context(), create_thread);
    ASSERT_TRUE(context.ok()) << context.status();
    EXPECT_EQ((*context)->GetGlVersion(), GlVersion::kGLES3);
    EXPECT_GE((*context)->gl_minor_version(), 0);
    EXPECT_TRUE((*context)->HasGlExtension("GL_EXT_color_buffer_float"));
    std::vector<uint8_t> texel;
    ASSERT_TRUE((*context)
                    ->Run([&] {
                      texel = ReadTexel(texture);
                      return absl::OkStatus();
                    })
                    .ok());
    EXPECT_THAT(texel, testing::ElementsAre(10, 20, 30, 40));
  }
  // The texture is deleted from the host's context, where it was made.
  ASSERT_TRUE(host_.MakeCurrent());
  glDeleteTextures(1, &texture);
  host_.Release();
}

TEST_F(GlContextTest, RunsOnItsOwnThreadOrOnTheCaller) {
  auto threaded = GlContext::Create(host_.context(), true);
  ASSERT_TRUE(threaded.ok()) << threaded.status();
  std::thread::id job_thread;
  std::shared_ptr<GlContext> current_in_job;
  // Thread names are at most 15 characters plus the terminator, so 16 bytes hold any name.
  char thread_name[16] = {};
  absl::Status status = (*threaded)->Run([&] {
    job_thread = std::this_thread::get_id();
    current_in_job = GlContext::GetCurrent();
    pthread_getname_np(pthread_self(), thread_name, sizeof(thread_name));
    // A nested Run on the context's own thread runs at once.
    return (*threaded)->Run(
        [] { return absl::InvalidArgumentError("nested"); });
  });
  // The nested job's error passes through both Runs unchanged.
  EXPECT_EQ(status, absl::InvalidArgumentError("nested"));
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(current_in_job, *threaded);
  EXPECT_STREQ(thread_name, "kavemi_gl");
  // After Run returns, no GlContext is current on the test thread.
  EXPECT_EQ(GlContext::GetCurrent(), nullptr);

  // Made from the threaded context, so it joins the same share group and runs its jobs on the
  // caller.
  auto threadless = GlContext::Create(**threaded, false);
  ASSERT_TRUE(threadless.ok()) << threadless.status();
  ASSERT_TRUE((*threadless)
                  ->Run([&] {
                    job_thread = std::this_thread::get_id();
                    EXPECT_TRUE((*threadless)->IsCurrent());
                    return absl::OkStatus();
                  })
                  .ok());
  EXPECT_EQ(job_thread, std::this_thread::get_id());
  // Run unbinds the context again before returning.
  EXPECT_FALSE((*threadless)->IsCurrent());
  EXPECT_FALSE(GlContext::IsAnyContextCurrent());
}

TEST_F(GlContextTest, RunWithoutWaitingKeepsOrderAndTheContextAlive) {
  auto context = GlContext::Create(host_.context(), true);
  ASSERT_TRUE(context.ok()) << context.status();
  std::vector<int> order;
  // On a dedicated thread these jobs are queued in order, and the waiting Run below queues after
  // them, so 5 comes last.
  for (int i = 0; i < 5; ++i) {
    (*context)->RunWithoutWaiting([&order, i] { order.push_back(i); });
  }
  (*context)->Run([&order] { order.push_back(5); });
  EXPECT_THAT(order, testing::ElementsAre(0, 1, 2, 3, 4, 5));

  // The last reference goes inside one of the context's own jobs.
  std::weak_ptr<GlContext> weak = *context;
  std::atomic<bool> ran{false};
  (*context)->RunWithoutWaiting([&ran] { ran = true; });
  // The test's reference is dropped while a job is still queued. The loop waits until the context
  // is destroyed, and `ran` then shows the queued job still ran.
  context->reset();
  while (!weak.expired()) std::this_thread::yield();
  EXPECT_TRUE(ran);
}

TEST_F(GlContextTest, RestoresTheBindingThatWasCurrent) {
  auto context = GlContext::Create(host_.context(), false);
  ASSERT_TRUE(context.ok()) << context.status();
  // The host binding is current before Run, so Run must switch away from it and then restore its
  // display, surfaces and context.
  ASSERT_TRUE(host_.MakeCurrent());
  EXPECT_EQ(GlContext::GetCurrent(), nullptr);
  ASSERT_TRUE((*context)
                  ->Run([&] {
                    EXPECT_EQ(GlContext::GetCurrent(), *context);
                    EXPECT_NE(eglGetCurrentContext(), host_.context());
                    return absl::OkStatus();
                  })
                  .ok());
  EXPECT_EQ(eglGetCurrentContext(), host_.context());
  EXPECT_EQ(eglGetCurrentDisplay(), host_.display());
  EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), host_.surface());
  EXPECT_EQ(eglGetCurrentSurface(EGL_READ), host_.surface());
  EXPECT_EQ(GlContext::GetCurrent(), nullptr);
  host_.Release();
}

TEST_F(GlContextTest, ThreadlessContextIsCurrentOnOneThreadAtATime) {
  auto context = GlContext::Create(host_.context(), false);
  ASSERT_TRUE(context.ok()) << context.status();
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::thread> threads;
  // Three threads run five jobs each; a `max_inside` of 1 shows no two jobs ever overlapped.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE((*context)
                        ->Run([&] {
                          int now = ++inside;
                          max_inside = std::max(max_inside.load(), now);
                          glFlush();
                          --inside;
                          return absl::OkStatus();
                        })
                        .ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(max_inside, 1);
}

TEST_F(GlContextTest, FenceOrdersWorkAcrossContexts) {
  auto producer = GlContext::Create(host_.context(), true);
  ASSERT_TRUE(producer.ok()) << producer.status();
  auto consumer = GlContext::Create(**producer, true);
  ASSERT_TRUE(consumer.ok()) << consumer.status();

  GLuint texture = 0;
  std::shared_ptr<GlSyncPoint> token;
  (*producer)->Run([&] {
    const uint8_t black[4] = {0, 0, 0, 0};
    texture = MakeTexture(black);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                           GL_TEXTURE_2D, texture, 0);
    // Clear color (1, 0, 1, 1) reads back as 255, 0, 255, 255 in RGBA8.
    glClearColor(1.f, 0.f, 1.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
  });
  // The token is made after the clear, on the producer's stream.
  token = (*producer)->CreateSyncToken();
  // The token remembers the context that produced it.
  EXPECT_EQ(token->GetContext(), *producer);

  std::vector<uint8_t> texel;
  (*consumer)->Run([&] {
    // Waiting on the GPU orders the consumer's read after the producer's clear without blocking
    // the CPU.
    token->WaitOnGpu();
    texel = ReadTexel(texture);
  });
  EXPECT_THAT(texel, testing::ElementsAre(255, 0, 255, 255));
  // Waits on the CPU; afterwards the fence must report ready.
  token->Wait();
  EXPECT_TRUE(token->IsReady());
  (*producer)->Run([&] { glDeleteTextures(1, &texture); });
}

TEST_F(GlContextTest, MultiSyncPointKeepsOneTokenPerContext) {
  auto a = GlContext::Create(host_.context(), true);
  auto b = GlContext::Create(host_.context(), false);
  ASSERT_TRUE(a.ok() && b.ok());
  GlMultiSyncPoint multi;
  EXPECT_EQ(multi.GetContext(), nullptr);
  multi.Add((*a)->CreateSyncToken());
  multi.Add((*a)->CreateSyncToken());
  multi.Add((*b)->CreateSyncToken());
  // The two tokens from `a` count as one entry, so the size is 2.
  EXPECT_EQ(multi.size(), 2u);
  multi.WaitOnGpu();  // No context current: logged, no wait.
  multi.Wait();
  // Wait drops the points it has waited on.
  EXPECT_EQ(multi.size(), 0u);
  multi.Add((*b)->CreateSyncToken());
  (*a)->Run([] { glFinish(); });
  (*b)->Run([] { glFinish(); });
  // Both producers finished their work, so every point is ready and is removed.
  EXPECT_TRUE(multi.IsReady());
  EXPECT_EQ(multi.size(), 0u);
}

TEST_F(GlContextTest, UtilityFramebufferIsMadeOncePerContext) {
  auto context = GlContext::Create(host_.context(), true);
  ASSERT_TRUE(context.ok());
  GLuint first = 0, second = 0;
  (*context)->Run([&] {
    first = *(*context)->GetCachedAttachment(kUtilityFramebuffer);
    second = *(*context)->GetCachedAttachment(kUtilityFramebuffer);
  });
  EXPECT_NE(first, 0u);
  // The second lookup returns the cached framebuffer rather than making a new one.
  EXPECT_EQ(first, second);
}

TEST(EglDisplayTest, DeviceSelectionCountsOnlyDisplaysThatInitialize) {
  // llvmpipe's software device.
  EXPECT_NE(CreateInitializedEGLDisplay(), EGL_NO_DISPLAY);
  // 32 is the enumeration limit, so index 32 can never be reached.
  EXPECT_EQ(CreateInitializedEGLDisplayAtIndex(32), EGL_NO_DISPLAY);
}

TEST(GlContextVersionTest, ParsesVersionStrings) {
  struct Case {
    const char* text;
    bool ok;
    GLint major;
    GLint minor;
  };
  // The leading text before the digits is skipped, and only the first two numbers count. A string
  // without a major number before the dot fails.
  for (const Case& c : std::vector<Case>{
           {"OpenGL ES 3.2 Mesa 22.3.6", true, 3, 2},
           {"4.6.0 NVIDIA 535", true, 4, 6},
           {"OpenGL ES 3.1 build", true, 3, 1},
           {"OpenGL ES", false, 0, 0},
           {".5", false, 0, 0},
           {"", false, 0, 0},
       }) {
    SCOPED_TRACE(c.text);
    GLint major = 0, minor = 0;
    EXPECT_EQ(GlContext::ParseGlVersion(c.text, &major, &minor), c.ok);
    if (c.ok) {
      EXPECT_EQ(major, c.major);
      EXPECT_EQ(minor, c.minor);
    }
  }
}

}  // namespace
}  // namespace orvanta
