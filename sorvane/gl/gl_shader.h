#ifndef SORVANE_GL_GL_SHADER_H_
#define SORVANE_GL_GL_SHADER_H_

#include <string>
#include <utility>

#include "absl/status/status.h"
#include "gpu/gl_base.h"
#include "sorvane/gl/gl_object_home.h"

namespace sorvane {
namespace gl {

// A compiled GL shader object. Move-only; deleted in the context it was
// made in.
class GlShader {
 public:
  // Compiles `source` as a shader of `shader_type`; on failure the status
  // carries the compiler's log.
  static absl::Status CompileShader(GLenum shader_type,
                                    const std::string &source,
                                    GlShader *gl_shader);

  GlShader() = default;
  GlShader(GlShader &&other) noexcept;
  GlShader &operator=(GlShader &&other) noexcept;
  GlShader(const GlShader &) = delete;
  GlShader &operator=(const GlShader &) = delete;
  ~GlShader() { Invalidate(); }

  GLuint id() const { return id_; }

 private:
  GlShader(GLuint id, GlObjectHome home) : id_(id), home_(std::move(home)) {}
  void Invalidate();

  GLuint id_ = 0;
  GlObjectHome home_;
};

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_GL_SHADER_H_
