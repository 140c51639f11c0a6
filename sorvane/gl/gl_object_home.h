#ifndef SORVANE_GL_GL_OBJECT_HOME_H_
#define SORVANE_GL_GL_OBJECT_HOME_H_

#include <memory>

#include "absl/functional/any_invocable.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"

namespace sorvane {
namespace gl {

// The context a GL object was made in, so that it is deleted there and never
// in a foreign share group. A project GlContext is remembered weakly (an
// object does not keep its context alive); a bare EGL context by handle.
class GlObjectHome {
 public:
  GlObjectHome() = default;

  // The context current on this thread; FailedPrecondition naming `what`
  // without one.
  static absl::StatusOr<GlObjectHome> Current(absl::string_view what);

  // Whether the object's context is current on this thread.
  bool IsCurrent() const;

  // Runs `release` (GL delete calls) in the object's context: at once when
  // it is current, through GlContext::RunWithoutWaiting for a project
  // context that is not. Without a project context, or once it is gone, the
  // object is left to its share group: one error line naming `what`, no GL
  // call.
  void Release(absl::string_view what,
               absl::AnyInvocable<void()> release) const;

 private:
  std::weak_ptr<orvanta::GlContext> context_;
  EGLContext native_ = EGL_NO_CONTEXT;
  bool has_project_context_ = false;
};

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_GL_OBJECT_HOME_H_
