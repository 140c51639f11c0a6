#ifndef CALCULATORS_TFLITE_GL_BUFFERS_PACKET_H_
#define CALCULATORS_TFLITE_GL_BUFFERS_PACKET_H_

#include <vector>

#include "compat/tflite/gpu/gl/gl_buffer.h"

namespace orvanta {

// The "TENSORS_GPU" packets of the older TensorFlow Lite nodes: float32
// shader-storage buffers the packet owns. Dropped on any thread, a buffer is
// deleted in the context it was made in (GlObjectHome).
using TfLiteGlBuffers = std::vector<tflite::gpu::gl::GlBuffer>;

}  // namespace orvanta

#endif  // CALCULATORS_TFLITE_GL_BUFFERS_PACKET_H_
