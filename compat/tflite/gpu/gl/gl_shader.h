#ifndef COMPAT_TFLITE_GPU_GL_GL_SHADER_H_
#define COMPAT_TFLITE_GPU_GL_GL_SHADER_H_

// The TFLite GL name of the engine's GL shader (an alias).

#include "sorvane/gl/gl_shader.h"

namespace tflite {
namespace gpu {
namespace gl {

using ::sorvane::gl::GlShader;

}  // namespace gl
}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_GL_GL_SHADER_H_
