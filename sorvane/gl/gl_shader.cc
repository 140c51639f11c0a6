/*
 * Compiles GLSL source into a GL shader object that GlShader owns, along with the home of the
 * context it was made in, so Invalidate hands the deletion to that home. CompileShader clears
 * stale GL errors, creates the object, compiles it and turns a failed compile into InvalidArgument
 * carrying the compiler's log. The caller's GlShader receives the shader only on success.
 */
#include "sorvane/gl/gl_shader.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/gl/gl_errors.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

// Names the kind for error messages only. An unknown type gives an empty name, and CompileShader
// then drops the name and its space: a compute failure reads "GL compute shader compilation
// failed", an unknown one "GL shader compilation failed".
const char *ShaderKind(GLenum shader_type) {
  switch (shader_type) {
    case GL_COMPUTE_SHADER:
      return "compute";
    case GL_VERTEX_SHADER:
      return "vertex";
    case GL_FRAGMENT_SHADER:
      return "fragment";
    default:
      return "";
  }
}

}  // namespace

// Zeroing the source's id leaves its destructor nothing to delete.
GlShader::GlShader(GlShader &&other) noexcept
    : id_(std::exchange(other.id_, 0)), home_(std::move(other.home_)) {}

GlShader &GlShader::operator=(GlShader &&other) noexcept {
  // Without this guard a self-move would delete the shader and then take back the zeroed id.
  if (this != &other) {
    Invalidate();
    id_ = std::exchange(other.id_, 0);
    home_ = std::move(other.home_);
  }
  return *this;
}

void GlShader::Invalidate() {
  if (id_ != 0) {
    home_.Release("GL shader", [id = id_] { glDeleteShader(id); });
    id_ = 0;
  }
}

absl::Status GlShader::CompileShader(GLenum shader_type,
                                     const std::string &source,
                                     GlShader *gl_shader) {
  ASSIGN_OR_RETURN(GlObjectHome home, GlObjectHome::Current("A GL shader"));
  GetOpenGlErrors().IgnoreError();  // earlier errors are not ours
  const GLuint id = glCreateShader(shader_type);
  if (id == 0) {
    RETURN_IF_ERROR(GetOpenGlErrors("glCreateShader"));
    return absl::InternalError("glCreateShader made no shader");
  }
  // The shader is owned from here on, so every early return below deletes it through its home.
  GlShader shader(id, std::move(home));
  const char *text = source.c_str();
  glShaderSource(id, 1, &text, nullptr);
  glCompileShader(id);
  RETURN_IF_ERROR(GetOpenGlErrors("Compiling a GL shader"));
  GLint compiled = GL_FALSE;
  glGetShaderiv(id, GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    GLint length = 0;
    glGetShaderiv(id, GL_INFO_LOG_LENGTH, &length);
    // GL_INFO_LOG_LENGTH counts the terminating null and may be 0, so the buffer gets at least one
    // byte. The written count excludes the null: a length of 12 with 11 written leaves an
    // 11-character log.
    std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
    GLsizei written = 0;
    glGetShaderInfoLog(id, static_cast<GLsizei>(log.size()), &written,
                       log.data());
    log.resize(static_cast<size_t>(std::max(written, 0)));
    const char *kind = ShaderKind(shader_type);
    return absl::InvalidArgumentError(
        absl::StrCat("GL ", kind, *kind != '\0' ? " " : "",
                     "shader compilation failed: ", log));
  }
  *gl_shader = std::move(shader);
  return absl::OkStatus();
}

}  // namespace gl
}  // namespace sorvane
