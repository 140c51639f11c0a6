/*
 * Builds GL programs from a fragment body and draws a full-viewport quad with them.
 * CreateBasicFragmentProgram joins the preamble, the fragColor declaration and a body, then links
 * the result with the basic vertex shader at attributes 0 and 1. CreateBasicGlRenderer makes a
 * renderer whose vertex array and two buffers hold the quad's positions and texture coordinates;
 * Render draws with any program and leaves no array or buffer bound.
 */
#include "segmentation/gl_utils.h"

#include "absl/strings/str_cat.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/shader_util.h"

namespace kavemi::nubrix {

// The #ifdef is resolved by the shader compiler, so one string serves both OpenGL ES and desktop
// GL.
const char kKavemiFragmentFragColorOutputDeclaration[] =
    "#ifdef GL_ES\n"
    "#define fragColor gl_FragColor\n"
    "#else\n"
    "out vec4 fragColor;\n"
    "#endif  // defined(GL_ES)\n";

const char kCopyTextureFragmentBody[] = R"(
DEFAULT_PRECISION(mediump, float)
in vec2 sample_coordinate;
uniform sampler2D src_texture;

void main() {
  fragColor = texture(src_texture, sample_coordinate);
}
)";

GLuint CreateBasicFragmentProgram(const std::string& fragment_body) {
  const std::string fragment =
      absl::StrCat(kavemi::kKavemiFragmentShaderPreamble,
                   kKavemiFragmentFragColorOutputDeclaration, fragment_body);
  // These locations must match the ones passed to CreateBasicGlRenderer, or Render feeds the quad
  // to the wrong attributes.
  const GLchar* attribute_names[] = {"position", "texture_coordinate"};
  const GLint attribute_locations[] = {0, 1};
  // Starts at 0, the value the caller gets when no program is written.
  GLuint program = 0;
  kavemi::GlhCreateProgram(kavemi::kBasicVertexShader, fragment.c_str(), 2,
                           attribute_names, attribute_locations, &program);
  return program;
}

namespace {

class BasicGlRenderer : public GlRenderer {
 public:
  BasicGlRenderer(int position_attribute, int texture_coordinate_attribute)
      : position_attribute_(position_attribute),
        texture_coordinate_attribute_(texture_coordinate_attribute) {}

  ~BasicGlRenderer() override {
    if (vertex_array_ != 0) glDeleteVertexArrays(1, &vertex_array_);
    // glDeleteBuffers ignores names that are 0, so buffers that were never generated need no
    // check.
    glDeleteBuffers(2, buffers_);
  }

  absl::Status Initialize() {
    glGenVertexArrays(1, &vertex_array_);
    glGenBuffers(2, buffers_);
    glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kBasicSquareVertices),
                 kBasicSquareVertices, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, buffers_[1]);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kBasicTextureVertices),
                 kBasicTextureVertices, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return GlhErrorStatus("creating the quad renderer's buffers");
  }

  absl::Status Render(GLuint program) override {
    glUseProgram(program);
    glBindVertexArray(vertex_array_);
    Attribute(buffers_[0], position_attribute_);
    Attribute(buffers_[1], texture_coordinate_attribute_);
    // Four vertices drawn as a triangle strip make the quad's two triangles.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Disables the attributes and unbinds, so no later draw in the context inherits this
    // renderer's state.
    glDisableVertexAttribArray(position_attribute_);
    glDisableVertexAttribArray(texture_coordinate_attribute_);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    return absl::OkStatus();
  }

 private:
  // Two floats per vertex, tightly packed.
  static void Attribute(GLuint buffer, int index) {
    // glVertexAttribPointer records whichever buffer is bound to GL_ARRAY_BUFFER, so the bind must
    // come first; stride 0 with a null offset reads from the start of that buffer.
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glEnableVertexAttribArray(index);
    glVertexAttribPointer(index, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  }

  const int position_attribute_;
  const int texture_coordinate_attribute_;
  GLuint vertex_array_ = 0;
  GLuint buffers_[2] = {0, 0};
};

}  // namespace

absl::StatusOr<std::unique_ptr<GlRenderer>> CreateBasicGlRenderer(
    int position_attribute, int texture_coordinate_attribute) {
  auto renderer = std::make_unique<BasicGlRenderer>(
      position_attribute, texture_coordinate_attribute);
  absl::Status status = renderer->Initialize();
  // On failure the renderer is destroyed here, deleting whatever Initialize generated, so this
  // call must also run in the GL context.
  if (!status.ok()) return status;
  return renderer;
}

}  // namespace kavemi::nubrix
