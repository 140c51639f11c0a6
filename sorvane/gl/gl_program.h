#ifndef SORVANE_GL_GL_PROGRAM_H_
#define SORVANE_GL_GL_PROGRAM_H_

#include <cstdint>
#include <utility>

#include "absl/status/status.h"
#include "gpu/gl_base.h"
#include "sorvane/common/types.h"
#include "sorvane/gl/gl_object_home.h"
#include "sorvane/gl/gl_shader.h"

namespace sorvane {
namespace gl {

// A linked GL program. Move-only; deleted in the context it was made in.
class GlProgram {
 public:
  // Links a program of the one shader; on failure the status carries the
  // linker's log.
  static absl::Status CreateWithShader(const GlShader &shader,
                                       GlProgram *gl_program);

  GlProgram() = default;
  GlProgram(GlProgram &&other) noexcept;
  GlProgram &operator=(GlProgram &&other) noexcept;
  GlProgram(const GlProgram &) = delete;
  GlProgram &operator=(const GlProgram &) = delete;
  ~GlProgram() { Invalidate(); }

  // Runs the program over `workgroups` work groups. Every extent must be at
  // least 1 (InvalidArgument) and within GL_MAX_COMPUTE_WORK_GROUP_COUNT
  // (ResourceExhausted), checked before GL sees it.
  absl::Status Dispatch(const Vec3<uint32_t> &workgroups) const;

  GLuint id() const { return id_; }

 private:
  GlProgram(GLuint id, GlObjectHome home) : id_(id), home_(std::move(home)) {}
  void Invalidate();

  GLuint id_ = 0;
  GlObjectHome home_;
};

// Refuses a work-group count with a zero extent or beyond the current
// context's GL_MAX_COMPUTE_WORK_GROUP_COUNT.
absl::Status CheckWorkGroupCount(const Vec3<uint32_t> &workgroups,
                                 const int max_count[3]);

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_GL_PROGRAM_H_
