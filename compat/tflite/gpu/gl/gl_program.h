#ifndef COMPAT_TFLITE_GPU_GL_GL_PROGRAM_H_
#define COMPAT_TFLITE_GPU_GL_GL_PROGRAM_H_

// The TFLite GL name of the engine's GL program (an alias).

#include "sorvane/gl/gl_program.h"

namespace tflite {
namespace gpu {
namespace gl {

using ::sorvane::gl::GlProgram;

}  // namespace gl
}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_GL_GL_PROGRAM_H_
