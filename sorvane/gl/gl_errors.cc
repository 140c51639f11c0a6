/*
 * Turns the GL error queue into an absl::Status with readable names, and provides a shared check
 * for a current EGL context.
 */
#include "sorvane/gl/gl_errors.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gpu/gl_base.h"

namespace sorvane {
namespace gl {
namespace {

std::string ErrorName(GLenum error) {
  switch (error) {
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION:
      return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
    default:
      // Codes outside the switch, GL_CONTEXT_LOST among them, are shown in hex.
      return absl::StrCat("0x", absl::Hex(error));
  }
}

}  // namespace

absl::Status GetOpenGlErrors(absl::string_view step) {
  std::vector<std::string> errors;
  // glGetError keeps answering GL_CONTEXT_LOST after a reset; a bound stops
  // a lost context from looping here.
  for (int i = 0; i < 32; ++i) {
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) break;
    errors.push_back(ErrorName(error));
    if (error == GL_CONTEXT_LOST) break;
  }
  // Errors left by earlier, unrelated calls are drained too and reported under this step.
  if (errors.empty()) return absl::OkStatus();
  return absl::InternalError(
      absl::StrCat(step, " failed: ", absl::StrJoin(errors, ", ")));
}

absl::Status RequireCurrentContext(absl::string_view what) {
  // Checks only that some context is current, not which one.
  if (eglGetCurrentContext() != EGL_NO_CONTEXT) return absl::OkStatus();
  return absl::FailedPreconditionError(
      absl::StrCat(what, " needs a current GL context"));
}

}  // namespace gl
}  // namespace sorvane
