#ifndef COMPAT_TFLITE_GPU_GL_GL_ERRORS_H_
#define COMPAT_TFLITE_GPU_GL_GL_ERRORS_H_

// The TFLite GL name of the engine's GL error check (an alias).

#include "sorvane/gl/gl_errors.h"

namespace tflite {
namespace gpu {
namespace gl {

using ::sorvane::gl::GetOpenGlErrors;

}  // namespace gl
}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_GL_GL_ERRORS_H_
