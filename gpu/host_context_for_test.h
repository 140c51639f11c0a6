#ifndef GPU_HOST_CONTEXT_FOR_TEST_H_
#define GPU_HOST_CONTEXT_FOR_TEST_H_

// Tests play the host: they make their own OpenGL ES context on Mesa's
// surfaceless platform and hand it to the library, as the camera service
// hands over its own.

#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "gtest/gtest.h"

namespace orvanta {

class HostContextForTest {
 public:
  HostContextForTest() {
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
    display_ = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA,
                                    EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    eglInitialize(display_, &major, &minor);
    const EGLint config_attributes[] = {
        EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR, EGL_SURFACE_TYPE,
        EGL_PBUFFER_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
        EGL_ALPHA_SIZE, 8, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    eglChooseConfig(display_, config_attributes, &config, 1, &count);
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 3,
                                         EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT,
                                context_attributes);
    const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1,
                                         EGL_NONE};
    surface_ = eglCreatePbufferSurface(display_, config, surface_attributes);
  }
  ~HostContextForTest() {
    if (eglGetCurrentContext() == context_) Release();
    eglDestroySurface(display_, surface_);
    eglDestroyContext(display_, context_);
  }

  bool ok() const {
    return context_ != EGL_NO_CONTEXT && surface_ != EGL_NO_SURFACE;
  }
  bool MakeCurrent() {
    return eglMakeCurrent(display_, surface_, surface_, context_);
  }
  void Release() {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  EGLDisplay display() const { return display_; }
  EGLSurface surface() const { return surface_; }
  EGLContext context() const { return context_; }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  EGLSurface surface_ = EGL_NO_SURFACE;
};

// A host context and a library context with its own thread that shares it.
// Contexts may end on their own threads after the test drops them (queued jobs
// hold references); TearDown waits for those threads, so that none is still
// inside EGL when the process exits.
// The host context is the program's, made for its first case: on llvmpipe
// making one costs about as much as a short case. The library context, its
// thread and its share-group token are each case's own, and each case
// leaves the host context current nowhere.
class GlContextTestBase : public testing::Test {
 protected:
  GlContextTestBase() : host_(SharedHost()) {}

  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    threads_at_start_ = ThreadCount();
    auto context = GlContext::Create(host_.context(), true);
    ASSERT_TRUE(context.ok()) << context.status();
    context_ = *context;
  }
  void TearDown() override {
    if (context_ != nullptr) {
      context_->Run([] {});  // Runs what is queued, dropping its references.
      context_.reset();
    }
    if (eglGetCurrentContext() == host_.context()) host_.Release();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ThreadCount() > threads_at_start_ &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(ThreadCount(), threads_at_start_) << "a GL thread did not end";
  }
  // Threads of this process but Mesa's disk shader cache writer ("disk$0",
  // after a prefix of the program's name), which starts on the first compile
  // that misses the cache and lives as long as the display.
  static int ThreadCount() {
    int count = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.find("disk$") == std::string::npos) ++count;
    }
    return count;
  }

  static HostContextForTest& SharedHost() {
    // Never destroyed: library contexts of the last case may still be ending
    // on their own threads.
    static HostContextForTest* const host = new HostContextForTest();
    return *host;
  }

  HostContextForTest& host_;
  std::shared_ptr<GlContext> context_;
  int threads_at_start_ = 0;
};

}  // namespace orvanta

#endif  // GPU_HOST_CONTEXT_FOR_TEST_H_
