/*
 * Compiles, links and builds GL programs, logging any failure; numbers source lines for those
 * logs; turns pending GL errors into a status; and provides the vertex and texture coordinates of
 * a full-viewport quad. GlhCreateProgram calls GlhCompileShader for each stage, then
 * GlhLinkProgram, and deletes the shaders afterwards and the program too if any step failed.
 */
#include "gpu/shader_util.h"

#include <cmath>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "compat/log/log.h"

namespace kavemi {

const GLfloat kBasicSquareVertices[8] = {
    -1.0f, -1.0f,  // bottom left
    1.0f,  -1.0f,  // bottom right
    -1.0f, 1.0f,   // top left
    1.0f,  1.0f,   // top right
};
// The corners are listed in the same order as kBasicSquareVertices, so texture coordinate (0,0)
// lands on the bottom left of the viewport and (1,1) on the top right.
const GLfloat kBasicTextureVertices[8] = {
    0.0f, 0.0f,  // bottom left
    1.0f, 0.0f,  // bottom right
    0.0f, 1.0f,  // top left
    1.0f, 1.0f,  // top right
};

std::string AddLineNumbers(absl::string_view source) {
  std::vector<absl::string_view> lines = absl::StrSplit(source, '\n');
  // For example, 12 lines give ceil(log10 12) = 2, so every number is padded to two characters. A
  // single line gives width 0, which %*d treats as no padding.
  const int width =
      static_cast<int>(std::ceil(std::log10(static_cast<double>(lines.size()))));
  std::vector<std::string> numbered;
  numbered.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    numbered.push_back(absl::StrFormat("%*d %s", width, i + 1, lines[i]));
  }
  return absl::StrJoin(numbered, "\n");
}

GLboolean GlhCompileShader(GLenum target, const GLchar* source, GLuint* shader,
                           bool /*force_log_errors*/) {
  *shader = glCreateShader(target);
  if (*shader == 0) return GL_FALSE;
  glShaderSource(*shader, 1, &source, nullptr);
  glCompileShader(*shader);
  GLint status = GL_FALSE;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
  if (status == GL_TRUE) return GL_TRUE;
  LOG(ERROR) << "Failed to compile shader:\n" << AddLineNumbers(source);
  GLchar message[1024] = {0};
  GLsizei length = 0;
  glGetShaderInfoLog(*shader, sizeof(message), &length, message);
  LOG(ERROR) << "Error message: " << absl::string_view(message, length);
  return GL_FALSE;
}

GLboolean GlhLinkProgram(GLuint program, bool /*force_log_errors*/) {
  glLinkProgram(program);
  GLint status = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &status);
  if (status != GL_TRUE) LOG(ERROR) << "Failed to link program " << program;
  return status == GL_TRUE ? GL_TRUE : GL_FALSE;
}

GLboolean GlhCreateProgram(const GLchar* vert_src, const GLchar* frag_src,
                           GLsizei attr_count, const GLchar* const* attr_names,
                           const GLint* attr_locations, GLuint* program,
                           bool force_log_errors) {
  *program = glCreateProgram();
  if (*program == 0) return GL_FALSE;
  GLuint vert_shader = 0;
  GLuint frag_shader = 0;
  // The && skips the fragment compile when the vertex compile fails, which leaves frag_shader at 0
  // so the delete below skips it.
  bool ok = GlhCompileShader(GL_VERTEX_SHADER, vert_src, &vert_shader,
                             force_log_errors) &&
            GlhCompileShader(GL_FRAGMENT_SHADER, frag_src, &frag_shader,
                             force_log_errors);
  if (ok) {
    glAttachShader(*program, vert_shader);
    glAttachShader(*program, frag_shader);
    for (GLsizei i = 0; i < attr_count; ++i) {
      // Attribute bindings only take effect at link time, so they have to be made before
      // GlhLinkProgram.
      glBindAttribLocation(*program, static_cast<GLuint>(attr_locations[i]),
                           attr_names[i]);
    }
    ok = GlhLinkProgram(*program, force_log_errors);
    // Detaching after the link lets the glDeleteShader calls below free the shaders at once,
    // rather than when the program is deleted.
    glDetachShader(*program, frag_shader);
    glDetachShader(*program, vert_shader);
  }
  if (vert_shader != 0) glDeleteShader(vert_shader);
  if (frag_shader != 0) glDeleteShader(frag_shader);
  if (!ok) {
    glDeleteProgram(*program);
    *program = 0;
  }
  return ok ? GL_TRUE : GL_FALSE;
}

absl::Status GlhErrorStatus(absl::string_view action) {
  std::vector<std::string> errors;
  // GL keeps one flag per error kind, so this ends after a few rounds; the
  // bound guards against a lost context that reports errors forever.
  for (int i = 0; i < 16; ++i) {
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) break;
    // Each code is written as at least four hex digits; for example, 1280 becomes 0x0500.
    errors.push_back(absl::StrFormat("0x%04x", error));
  }
  if (errors.empty()) return absl::OkStatus();
  return absl::InternalError(absl::StrCat("GL error ",
                                          absl::StrJoin(errors, ", "),
                                          " while ", action));
}

}  // namespace kavemi
