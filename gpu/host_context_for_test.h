#ifndef GPU_HOST_CONTEXT_FOR_TEST_H_
#define GPU_HOST_CONTEXT_FOR_TEST_H_

// Tests play the host: they make their own OpenGL ES context on Mesa's
// surfaceless platform and hand it to the library, as the camera service
// hands over its own.

#include <cstring>

#include <memory>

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
class GlContextTestBase : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    auto context = GlContext::Create(host_.context(), true);
    ASSERT_TRUE(context.ok()) << context.status();
    context_ = *context;
  }
  HostContextForTest host_;
  std::shared_ptr<GlContext> context_;
};

}  // namespace orvanta

#endif  // GPU_HOST_CONTEXT_FOR_TEST_H_
