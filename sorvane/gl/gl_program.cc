/*
 * Owns one GL program name together with the GlObjectHome it was made in, and releases the name
 * through that home when invalidated. Moves transfer both and leave the source at id 0.
 * CreateWithShader links one shader into a new program and returns the info log when linking
 * fails. Dispatch checks the current context and the group counts against
 * GL_MAX_COMPUTE_WORK_GROUP_COUNT, runs the program, and rebinds whatever program was current
 * before.
 */
#include "sorvane/gl/gl_program.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/gl/gl_errors.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {

GlProgram::GlProgram(GlProgram &&other) noexcept
    : id_(std::exchange(other.id_, 0)), home_(std::move(other.home_)) {}

// The held program is released before taking other's. The self-move guard keeps an object from
// releasing the program it is about to keep.
GlProgram &GlProgram::operator=(GlProgram &&other) noexcept {
  if (this != &other) {
    Invalidate();
    id_ = std::exchange(other.id_, 0);
    home_ = std::move(other.home_);
  }
  return *this;
}

void GlProgram::Invalidate() {
  if (id_ != 0) {
    home_.Release("GL program", [id = id_] { glDeleteProgram(id); });
    id_ = 0;
  }
}

absl::Status GlProgram::CreateWithShader(const GlShader &shader,
                                         GlProgram *gl_program) {
  ASSIGN_OR_RETURN(GlObjectHome home, GlObjectHome::Current("A GL program"));
  // Errors pending from earlier calls are cleared so the checks below report only this creation.
  GetOpenGlErrors().IgnoreError();  // earlier errors are not ours
  const GLuint id = glCreateProgram();
  if (id == 0) {
    RETURN_IF_ERROR(GetOpenGlErrors("glCreateProgram"));
    return absl::InternalError("glCreateProgram made no program");
  }
  GlProgram program(id, std::move(home));
  glAttachShader(id, shader.id());
  glLinkProgram(id);
  RETURN_IF_ERROR(GetOpenGlErrors("Linking a GL program"));
  GLint linked = GL_FALSE;
  glGetProgramiv(id, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    GLint length = 0;
    glGetProgramiv(id, GL_INFO_LOG_LENGTH, &length);
    // Sized at least one byte so the buffer is valid even when the driver reports an empty log,
    // then cut to the written count, which drops the terminating null.
    std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
    GLsizei written = 0;
    glGetProgramInfoLog(id, static_cast<GLsizei>(log.size()), &written,
                        log.data());
    log.resize(static_cast<size_t>(std::max(written, 0)));
    return absl::InvalidArgumentError(
        absl::StrCat("GL program link failed: ", log));
  }
  *gl_program = std::move(program);
  return absl::OkStatus();
}

// Axes are checked in x, y, z order, so (0, 70000, 1) reports zero on x before any limit. A limit
// of 0 or less is not enforced. With limits (65535, 65535, 65535), counts (70000, 1, 1) give
// ResourceExhausted quoting all three.
absl::Status CheckWorkGroupCount(const Vec3<uint32_t> &workgroups,
                                 const int max_count[3]) {
  const uint32_t counts[3] = {workgroups.x, workgroups.y, workgroups.z};
  const char kAxes[] = "xyz";
  for (int i = 0; i < 3; ++i) {
    if (counts[i] == 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("Work-group count (", counts[0], ", ", counts[1], ", ",
                       counts[2], ") is zero in ", std::string(1, kAxes[i])));
    }
    if (max_count[i] > 0 && counts[i] > static_cast<uint32_t>(max_count[i])) {
      return absl::ResourceExhaustedError(absl::StrCat(
          "Work-group count (", counts[0], ", ", counts[1], ", ", counts[2],
          ") exceeds GL_MAX_COMPUTE_WORK_GROUP_COUNT (", max_count[0], ", ",
          max_count[1], ", ", max_count[2], ")"));
    }
  }
  return absl::OkStatus();
}

absl::Status GlProgram::Dispatch(const Vec3<uint32_t> &workgroups) const {
  RETURN_IF_ERROR(RequireCurrentContext("A GL dispatch"));
  if (id_ == 0) {
    return absl::FailedPreconditionError("Dispatch of an empty GL program");
  }
  int max_count[3] = {0, 0, 0};
  // Limits are queried on every dispatch, one index per axis.
  for (GLuint i = 0; i < 3; ++i) {
    glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, i, &max_count[i]);
  }
  RETURN_IF_ERROR(CheckWorkGroupCount(workgroups, max_count));
  GLint previous = 0;
  // The previous program is saved so the caller's bound program is unchanged after the dispatch.
  glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  glUseProgram(id_);
  glDispatchCompute(workgroups.x, workgroups.y, workgroups.z);
  // A program its owner deleted while current is freed once we switch away;
  // putting its name back would raise GL_INVALID_VALUE.
  const GLuint restore = static_cast<GLuint>(previous);
  glUseProgram(restore != 0 && glIsProgram(restore) ? restore : 0);
  return GetOpenGlErrors("glDispatchCompute");
}

}  // namespace gl
}  // namespace sorvane
