#ifndef GPU_SHADER_UTIL_H_
#define GPU_SHADER_UTIL_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "gpu/gl_base.h"

namespace kavemi {

// Call these with a GL context current. Failures are logged at ERROR with
// the numbered source and GL's message; `force_log_errors` is kept for
// callers that pass it and has no effect.

// Creates and compiles one shader; `*shader` gets its name even when the
// compilation fails (the caller deletes it).
GLboolean GlhCompileShader(GLenum target, const GLchar* source,
                           GLuint* shader, bool force_log_errors = false);
GLboolean GlhLinkProgram(GLuint program, bool force_log_errors = false);
// Builds a program, binding attribute `attr_names[i]` to `attr_locations[i]`.
// On failure `*program` is 0 and no shader or program is left behind.
GLboolean GlhCreateProgram(const GLchar* vert_src, const GLchar* frag_src,
                           GLsizei attr_count, const GLchar* const* attr_names,
                           const GLint* attr_locations, GLuint* program,
                           bool force_log_errors = false);

// `source` with each line prefixed by its 1-based number, padded to the
// width of the decimal logarithm of the line count (so 10 lines pad to 1).
std::string AddLineNumbers(absl::string_view source);

// Clears every pending GL error; Internal naming the first ones and `action`
// when there were any, so that a failed GL step reaches the caller as a
// status.
absl::Status GlhErrorStatus(absl::string_view action);

// A full-viewport quad as a 4-vertex triangle strip, and the texture
// coordinates that map the whole texture onto it.
extern const GLfloat kBasicSquareVertices[8];
extern const GLfloat kBasicTextureVertices[8];

}  // namespace kavemi

#endif  // GPU_SHADER_UTIL_H_
