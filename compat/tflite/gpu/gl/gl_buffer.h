#ifndef COMPAT_TFLITE_GPU_GL_GL_BUFFER_H_
#define COMPAT_TFLITE_GPU_GL_GL_BUFFER_H_

// The TFLite GL names of the engine's GL buffer: aliases, one type under two
// names.

#include "sorvane/gl/gl_buffer.h"

namespace tflite {
namespace gpu {
namespace gl {

using ::sorvane::gl::CopyBuffer;
using ::sorvane::gl::CreateReadOnlyShaderStorageBuffer;
using ::sorvane::gl::CreateReadWriteShaderStorageBuffer;
using ::sorvane::gl::CreateUniformBuffer;
using ::sorvane::gl::GlBuffer;

}  // namespace gl
}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_GL_GL_BUFFER_H_
