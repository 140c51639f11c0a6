/*
 * Provides the GL helpers for the GL-buffer converter: a version test for clamp-to-border, and a
 * compile-and-link routine for compute shaders that puts the driver's info log into its errors.
 */
#include "calculators/tensor/image_to_tensor_converter_gl_utils.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace orvanta {
namespace {

// The log length includes the terminating null, so the string keeps a trailing null byte; a length
// of 0 gives an empty log.
std::string ShaderLog(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string log(length > 0 ? length : 0, '\0');
  if (length > 0) glGetShaderInfoLog(shader, length, nullptr, log.data());
  return log;
}

std::string ProgramLog(GLuint program) {
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::string log(length > 0 ? length : 0, '\0');
  if (length > 0) glGetProgramInfoLog(program, length, nullptr, log.data());
  return log;
}

}  // namespace

// Versions 3.2 and any 4.x pass; 3.1 and earlier fail.
bool IsGlClampToBorderSupported(const GlContext &gl_context) {
  return gl_context.gl_major_version() > 3 ||
         (gl_context.gl_major_version() == 3 &&
          gl_context.gl_minor_version() >= 2);
}

absl::StatusOr<GLuint> CreateComputeProgram(const std::string &source) {
  const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
  if (shader == 0) return absl::InternalError("glCreateShader failed");
  const char *text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    std::string log = ShaderLog(shader);
    glDeleteShader(shader);
    return absl::InternalError(
        absl::StrCat("Compute shader compilation failed: ", log));
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  // The program keeps the shader as long as it needs it.
  glDeleteShader(shader);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    std::string log = ProgramLog(program);
    // On link failure the program is deleted here, so the caller has nothing to free.
    glDeleteProgram(program);
    return absl::InternalError(
        absl::StrCat("Compute program linking failed: ", log));
  }
  return program;
}

}  // namespace orvanta
