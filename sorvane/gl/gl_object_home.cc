#include "sorvane/gl/gl_object_home.h"

#include <utility>

#include "compat/log/log.h"
#include "sorvane/gl/gl_errors.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {

absl::StatusOr<GlObjectHome> GlObjectHome::Current(absl::string_view what) {
  RETURN_IF_ERROR(RequireCurrentContext(what));
  GlObjectHome home;
  home.native_ = eglGetCurrentContext();
  // The thread's record of the project context can be stale when the host
  // switched contexts itself: it counts only when it is what EGL says.
  std::shared_ptr<orvanta::GlContext> context =
      orvanta::GlContext::GetCurrent();
  if (context != nullptr && context->native_context() == home.native_) {
    home.context_ = context;
    home.has_project_context_ = true;
  }
  return home;
}

bool GlObjectHome::IsCurrent() const {
  return native_ != EGL_NO_CONTEXT && eglGetCurrentContext() == native_;
}

void GlObjectHome::Release(absl::string_view what,
                           absl::AnyInvocable<void()> release) const {
  if (IsCurrent()) {
    release();
    return;
  }
  if (has_project_context_) {
    if (std::shared_ptr<orvanta::GlContext> context = context_.lock()) {
      context->RunWithoutWaiting(std::move(release));
      return;
    }
  }
  LOG(ERROR) << what
             << " released while its GL context is not current and no "
                "project context can run the release: left to its share "
                "group";
}

}  // namespace gl
}  // namespace sorvane
