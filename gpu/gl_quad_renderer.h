#ifndef GPU_GL_QUAD_RENDERER_H_
#define GPU_GL_QUAD_RENDERER_H_

#include <vector>

#include "absl/status/status.h"
#include "gpu/gl_base.h"
#include "gpu/scale_mode.pb.h"

namespace kavemi {

enum class FrameScaleMode {
  kStretch = 0,
  kFit = 1,
  kFillAndCrop = 2,
};

// Counter-clockwise.
enum class FrameRotation {
  kNone = 0,
  k90 = 1,
  k180 = 2,
  k270 = 3,
};

// STRETCH, FIT and FILL_AND_CROP map to their modes, anything else to
// `default_mode`.
FrameScaleMode FrameScaleModeFromProto(ScaleMode::Mode proto_scale_mode,
                                       FrameScaleMode default_mode);
// Exactly 90, 180 or 270; anything else is no rotation.
FrameRotation FrameRotationFromDegrees(int degrees_ccw);
// Any multiple of 90, negative ones included (-90 is 270); other values are
// an error.
absl::Status FrameRotationFromInt(FrameRotation* rotation, int degrees_ccw);

// Draws one texture onto the bound framebuffer as a full-viewport quad, with
// a scale mode, a rotation and flips. Every operation needs the GL context
// current that GlSetup ran in; GlTeardown must run there before the renderer
// is dropped, the destructor makes no GL call.
class QuadRenderer {
 public:
  QuadRenderer() = default;
  QuadRenderer(const QuadRenderer&) = delete;
  QuadRenderer& operator=(const QuadRenderer&) = delete;

  // The basic textured fragment shader, sampling uniform "video_frame".
  absl::Status GlSetup();
  // Texture uniform i samples texture unit i + 1.
  absl::Status GlSetup(const GLchar* custom_frag_shader,
                       const std::vector<const GLchar*>& custom_frame_uniforms);
  // Frame and view sizes in pixels; the caller binds the textures and the
  // target. `flip_texture` mirrors the frame vertically before rotating.
  absl::Status GlRender(float frame_width, float frame_height, float view_width,
                        float view_height, FrameScaleMode scale_mode,
                        FrameRotation rotation, bool flip_horizontal,
                        bool flip_vertical, bool flip_texture);
  void GlTeardown();

  // For uniforms of a custom fragment shader other than its textures; 0
  // before a successful GlSetup.
  GLuint program() const { return program_; }

  // Loads the quad's positions for `rotation`; call with the vertex array
  // bound.
  void UpdateVertices(FrameRotation rotation);

 private:
  absl::Status SetupProgram(
      const GLchar* custom_frag_shader,
      const std::vector<const GLchar*>& custom_frame_uniforms);

  GLuint program_ = 0;
  GLint scale_unif_ = -1;
  std::vector<GLint> frame_unifs_;
  GLuint vao_ = 0;
  GLuint vbo_[2] = {0, 0};
  FrameRotation rotation_ = FrameRotation::kNone;
  bool vertices_loaded_ = false;
};

}  // namespace kavemi

#endif  // GPU_GL_QUAD_RENDERER_H_
