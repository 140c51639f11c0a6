#ifndef SORVANE_GL_GL_ERRORS_H_
#define SORVANE_GL_GL_ERRORS_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace sorvane {
namespace gl {

// Drains the GL error queue of the current context: OK when it is empty,
// otherwise one Internal status naming `step` and every pending code.
absl::Status GetOpenGlErrors(absl::string_view step = "OpenGL");

// FailedPrecondition naming `what` when no EGL context is current on this
// thread.
absl::Status RequireCurrentContext(absl::string_view what);

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_GL_ERRORS_H_
