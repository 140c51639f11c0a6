/*
 * Draws one bound texture as a four-vertex triangle strip, and maps proto scale modes and degree
 * counts onto the renderer's enums. GlSetup builds the program, looks up the texture and "scale"
 * uniforms, and records a vertex array with fixed texture coordinates. GlRender computes a
 * per-axis scale for the mode and folds the flips into its signs. It reloads corner positions only
 * when the rotation changes. GlTeardown releases every GL object, and a failed GlSetup falls back
 * on it, so no half-built renderer is left behind.
 */
#include "gpu/gl_quad_renderer.h"

#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

// These fixed locations are bound to the shader's "position" and "texture_coordinate" inputs when
// the program is created, and they also serve as the vertex array's attribute indices.
enum { kAttribVertex = 0, kAttribTextureCoordinate = 1 };

// Triangle-strip positions per rotation: the corner that shows the texture's
// origin moves counter-clockwise with the rotation.
const GLfloat kRotatedPositions[4][8] = {
    {-1, -1, 1, -1, -1, 1, 1, 1},  // none
    {-1, 1, -1, -1, 1, 1, 1, -1},  // 90
    {1, 1, -1, 1, 1, -1, -1, -1},  // 180
    {1, -1, 1, 1, -1, -1, -1, 1},  // 270
};

bool IsQuarterTurn(FrameRotation rotation) {
  return rotation == FrameRotation::k90 || rotation == FrameRotation::k270;
}

}  // namespace

FrameScaleMode FrameScaleModeFromProto(ScaleMode::Mode proto_scale_mode,
                                       FrameScaleMode default_mode) {
  switch (proto_scale_mode) {
    case ScaleMode::STRETCH:
      return FrameScaleMode::kStretch;
    case ScaleMode::FIT:
      return FrameScaleMode::kFit;
    case ScaleMode::FILL_AND_CROP:
      return FrameScaleMode::kFillAndCrop;
    default:
      return default_mode;
  }
}

FrameRotation FrameRotationFromDegrees(int degrees_ccw) {
  switch (degrees_ccw) {
    case 90:
      return FrameRotation::k90;
    case 180:
      return FrameRotation::k180;
    case 270:
      return FrameRotation::k270;
    default:
      return FrameRotation::kNone;
  }
}

// RET_CHECK returns before the assignment, so `*rotation` is left untouched on error. C++ `%`
// keeps the dividend's sign, so 450 gives 90 and -270 gives (-270 + 360) % 360 = 90.
absl::Status FrameRotationFromInt(FrameRotation* rotation, int degrees_ccw) {
  RET_CHECK(degrees_ccw % 90 == 0)
      << "rotation must be a multiple of 90; " << degrees_ccw
      << " was provided";
  // Normalised into [0, 360): a rotation of -90 is one of 270.
  *rotation = FrameRotationFromDegrees((degrees_ccw % 360 + 360) % 360);
  return absl::OkStatus();
}

absl::Status QuadRenderer::GlSetup() {
  return GlSetup(kBasicTexturedFragmentShader, {"video_frame"});
}

absl::Status QuadRenderer::GlSetup(
    const GLchar* custom_frag_shader,
    const std::vector<const GLchar*>& custom_frame_uniforms) {
  absl::Status status = SetupProgram(custom_frag_shader, custom_frame_uniforms);
  // A half-built renderer would draw with missing uniforms or vertex data:
  // every later GlRender fails instead.
  if (!status.ok()) GlTeardown();
  return status;
}

absl::Status QuadRenderer::SetupProgram(
    const GLchar* custom_frag_shader,
    const std::vector<const GLchar*>& custom_frame_uniforms) {
  const GLint attr_location[] = {kAttribVertex, kAttribTextureCoordinate};
  const GLchar* attr_name[] = {"position", "texture_coordinate"};
  GlhCreateProgram(kScaledVertexShader, custom_frag_shader, 2, attr_name,
                   attr_location, &program_);
  // RET_CHECK treats a program_ of 0 as a failed build.
  RET_CHECK(program_) << "Problem initializing the program.";
  // Uniforms are resolved in the order given. GlRender later points uniform i at texture unit i +
  // 1, so this order is the caller's unit mapping.
  frame_unifs_.resize(custom_frame_uniforms.size());
  for (size_t i = 0; i < custom_frame_uniforms.size(); ++i) {
    frame_unifs_[i] = glGetUniformLocation(program_, custom_frame_uniforms[i]);
    RET_CHECK(frame_unifs_[i] != -1) << "could not find uniform '"
                                     << custom_frame_uniforms[i] << "'";
  }
  scale_unif_ = glGetUniformLocation(program_, "scale");
  RET_CHECK(scale_unif_ != -1) << "could not find uniform 'scale'";

  // vbo_[1] gets the fixed texture coordinates now, while vbo_[0] stays empty until the first
  // GlRender loads positions through UpdateVertices. The vertex array keeps each attribute's
  // buffer, so unbinding GL_ARRAY_BUFFER afterwards does not detach them.
  glGenVertexArrays(1, &vao_);
  glGenBuffers(2, vbo_);
  glBindVertexArray(vao_);
  glEnableVertexAttribArray(kAttribVertex);
  glEnableVertexAttribArray(kAttribTextureCoordinate);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_[1]);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kBasicTextureVertices),
               kBasicTextureVertices, GL_STATIC_DRAW);
  glVertexAttribPointer(kAttribTextureCoordinate, 2, GL_FLOAT, GL_FALSE, 0,
                        nullptr);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindVertexArray(0);
  return GlhErrorStatus("setting up the quad renderer");
}

absl::Status QuadRenderer::GlRender(float frame_width, float frame_height,
                                    float view_width, float view_height,
                                    FrameScaleMode scale_mode,
                                    FrameRotation rotation,
                                    bool flip_horizontal, bool flip_vertical,
                                    bool flip_texture) {
  RET_CHECK(program_) << "Must setup the program before rendering.";
  glUseProgram(program_);
  for (size_t i = 0; i < frame_unifs_.size(); ++i) {
    glUniform1i(frame_unifs_[i], static_cast<GLint>(i + 1));
  }

  float scale_x = 1.0f;
  float scale_y = 1.0f;
  // Stretch keeps (1, 1). Otherwise each axis is the frame's share of the view, divided by the
  // larger share (fit) or the smaller one (fill). For a 2x2 frame in a 2x4 view the shares are 1
  // and 0.5, so fit gives (1, 0.5) and fill gives (2, 1).
  if (scale_mode != FrameScaleMode::kStretch) {
    // Empty sizes would make the scale infinite or NaN.
    RET_CHECK(frame_width > 0 && frame_height > 0 && view_width > 0 &&
              view_height > 0)
        << "cannot fit a " << frame_width << "x" << frame_height
        << " frame into a " << view_width << "x" << view_height << " view";
    // A quarter turn lays the frame's height along the view's width.
    const bool swap = IsQuarterTurn(rotation);
    scale_x = (swap ? frame_height : frame_width) / view_width;
    scale_y = (swap ? frame_width : frame_height) / view_height;
    const float divisor = scale_mode == FrameScaleMode::kFit
                              ? std::max(scale_x, scale_y)
                              : std::min(scale_x, scale_y);
    scale_x /= divisor;
    scale_y /= divisor;
  }
  if (flip_texture) {
    // After a quarter turn the frame's vertical axis lies along the view's horizontal one, so the
    // vertical mirror turns into a horizontal one.
    if (IsQuarterTurn(rotation)) {
      flip_horizontal = !flip_horizontal;
    } else {
      flip_vertical = !flip_vertical;
    }
  }
  if (flip_horizontal) scale_x = -scale_x;
  if (flip_vertical) scale_y = -scale_y;
  glUniform4f(scale_unif_, scale_x, scale_y, 1.0f, 1.0f);

  glBindVertexArray(vao_);
  // Positions are uploaded on the first draw, and again only when the rotation differs from the
  // last one drawn. GlTeardown clears vertices_loaded_, so a renderer that is set up again reloads
  // them.
  if (!vertices_loaded_ || rotation_ != rotation) {
    rotation_ = rotation;
    vertices_loaded_ = true;
    UpdateVertices(rotation);
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(0);
  return GlhErrorStatus("rendering the quad");
}

void QuadRenderer::UpdateVertices(FrameRotation rotation) {
  const int index = static_cast<int>(rotation);
  // Any enum value outside 1..3 draws as no rotation.
  const GLfloat* positions =
      kRotatedPositions[index >= 1 && index <= 3 ? index : 0];
  glBindBuffer(GL_ARRAY_BUFFER, vbo_[0]);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kRotatedPositions[0]), positions,
               GL_STATIC_DRAW);
  glVertexAttribPointer(kAttribVertex, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Each handle is zeroed after deletion, so a second call, or a call after a half-finished set-up,
// deletes nothing twice. vbo_[0] stands for both buffers, which are generated together.
void QuadRenderer::GlTeardown() {
  if (program_) {
    glDeleteProgram(program_);
    program_ = 0;
  }
  if (vao_) {
    glDeleteVertexArrays(1, &vao_);
    vao_ = 0;
  }
  if (vbo_[0]) {
    glDeleteBuffers(2, vbo_);
    vbo_[0] = 0;
    vbo_[1] = 0;
  }
  vertices_loaded_ = false;
}

}  // namespace kavemi
