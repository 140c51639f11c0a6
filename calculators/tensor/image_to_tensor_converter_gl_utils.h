#ifndef CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_GL_UTILS_H_
#define CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_GL_UTILS_H_

#include <string>

#include "absl/status/statusor.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"

namespace orvanta {

// Clamp-to-border is core from OpenGL ES 3.2.
bool IsGlClampToBorderSupported(const GlContext &gl_context);

// Compiles `source` as a compute shader and links it into a new program;
// the compile or link log in the error. Call with a GL context current.
absl::StatusOr<GLuint> CreateComputeProgram(const std::string &source);

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_GL_UTILS_H_
