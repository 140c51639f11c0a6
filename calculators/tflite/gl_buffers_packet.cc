/*
 * Registers TfLiteGlBuffers with the framework's type map under the name
 * "::std::vector<::tflite::gpu::gl::GlBuffer>".
 */
#include "calculators/tflite/gl_buffers_packet.h"

#include "framework/type_map.h"

KAVEMI_REGISTER_TYPE(::orvanta::TfLiteGlBuffers,
                     "::std::vector<::tflite::gpu::gl::GlBuffer>", nullptr,
                     nullptr);
