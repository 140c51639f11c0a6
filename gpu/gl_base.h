#ifndef GPU_GL_BASE_H_
#define GPU_GL_BASE_H_

// The one place that includes the platform's EGL and OpenGL ES headers.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>

namespace orvanta {

// The GL API of a context.
enum class GlVersion {
  kGLES2 = 2,
  kGLES3 = 3,
};

}  // namespace orvanta

#endif  // GPU_GL_BASE_H_
