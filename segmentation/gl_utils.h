#ifndef SEGMENTATION_GL_UTILS_H_
#define SEGMENTATION_GL_UTILS_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gpu/gl_base.h"

namespace kavemi::nubrix {

// Names the fragment output `fragColor`: the built-in colour on OpenGL ES,
// a declared output elsewhere. Goes after the fragment preamble.
extern const char kKavemiFragmentFragColorOutputDeclaration[];

// A fragment body that copies the sampler `src_texture`, for resizing.
extern const char kCopyTextureFragmentBody[];

// Compiles and links `fragment_body` (after the fragment preamble and the
// fragColor declaration) with the basic vertex shader, "position" at
// attribute 0 and "texture_coordinate" at 1. 0 on failure. Call inside a GL
// context.
GLuint CreateBasicFragmentProgram(const std::string& fragment_body);

// Draws a full-viewport quad with a program into the bound framebuffer.
class GlRenderer {
 public:
  virtual ~GlRenderer() = default;
  // Call in the GL context the renderer was made in.
  virtual absl::Status Render(GLuint program) = 0;
};

// A quad renderer with positions at `position_attribute` and texture
// coordinates 0 to 1 (no flip) at `texture_coordinate_attribute`. Call inside
// a GL context; the renderer must be destroyed in it too.
absl::StatusOr<std::unique_ptr<GlRenderer>> CreateBasicGlRenderer(
    int position_attribute, int texture_coordinate_attribute);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_GL_UTILS_H_
