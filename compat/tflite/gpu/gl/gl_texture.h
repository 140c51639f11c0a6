#ifndef COMPAT_TFLITE_GPU_GL_GL_TEXTURE_H_
#define COMPAT_TFLITE_GPU_GL_GL_TEXTURE_H_

// The TFLite GL names of the engine's GL texture (aliases).

#include "sorvane/gl/gl_texture.h"

namespace tflite {
namespace gpu {
namespace gl {

using ::sorvane::gl::CreateReadOnlyImageTexture;
using ::sorvane::gl::GlTexture;

}  // namespace gl
}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_GL_GL_TEXTURE_H_
