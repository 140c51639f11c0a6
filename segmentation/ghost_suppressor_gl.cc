/*
 * Suppresses ghosts on the GPU in two fragment passes. The first pass counts the confident samples
 * in a vertical window around each pixel. The second sums those counts over a horizontal window to
 * get the coverage of a square window, then scales the mask's colour by a smoothstep of that
 * coverage against min_coverage. The settings are baked into the shader header as constants, so
 * the programs compile once, in Initialize. Only the texel size uniform changes with the mask
 * size, and Suppress runs both passes with an intermediate texture per call.
 */
#include "segmentation/ghost_suppressor_gl.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gpu/gl_base.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/shader_util.h"
#include "segmentation/gl_utils.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Each %f prints six decimals, so a radius of 4 appears as 4.000000; the loops step by 1.0 from
// -radius to radius.
constexpr char kHeaderFormat[] = R"(
DEFAULT_PRECISION(highp, float)
in vec2 sample_coordinate;
uniform sampler2D input_frame;
uniform vec2 texel_size;
const float radius = %f;
const float min_confidence = %f;
const float min_coverage = %f;
const float row_total = %f;
)";

// Confident samples along the column, as a fraction of the column.
constexpr char kPass1[] = R"(
void main() {
  float count = 0.0;
  for (float i = -radius; i <= radius; i += 1.0) {
    count += step(min_confidence,
                  texture(input_frame, sample_coordinate +
                                        vec2(0.0, i) * texel_size).r);
  }
  fragColor = vec4(count / row_total, 0.0, 0.0, 1.0);
}
)";

// The column fractions summed along the row: the window's coverage. A
// min_coverage of 0 turns suppression off (smoothstep(0, 0, x) is
// undefined).
constexpr char kPass2[] = R"(
uniform sampler2D input_orig;
void main() {
  float count = 0.0;
  for (float j = -radius; j <= radius; j += 1.0) {
    count += texture(input_frame, sample_coordinate +
                                  vec2(j, 0.0) * texel_size).r;
  }
  float coverage = count / row_total;
  float factor = min_coverage > 0.0 ?
      smoothstep(0.0, min_coverage, coverage) : 1.0;
  fragColor = vec4(factor * texture(input_orig, sample_coordinate).rgb, 1.0);
}
)";

class GhostSuppressorGl : public GhostSuppressor {
 public:
  explicit GhostSuppressorGl(std::string header) : header_(std::move(header)) {}

  // Without an opened helper there is no GL context to run in, and no GL objects exist yet.
  ~GhostSuppressorGl() override {
    if (!helper_open_) return;
    helper_.RunInGlContext([this] {
      // A program is deleted only when it was created, and is then zeroed.
      for (GLuint* program : {&program_pass1_, &program_pass2_}) {
        if (*program != 0) glDeleteProgram(*program);
        *program = 0;
      }
      // The renderer is also released inside the context.
      renderer_.reset();
    });
  }

  absl::Status Initialize(CalculatorContext* cc, int width, int height) {
    RETURN_IF_ERROR(helper_.Open(cc));
    helper_open_ = true;
    return helper_.RunInGlContext([&]() -> absl::Status {
      program_pass1_ = kavemi::nubrix::CreateBasicFragmentProgram(
          absl::StrCat(header_, kPass1));
      RET_CHECK(program_pass1_) << "Problem initializing the program.";
      glUseProgram(program_pass1_);
      // Pass 1 reads the mask from texture unit 1.
      glUniform1i(glGetUniformLocation(program_pass1_, "input_frame"), 1);
      program_pass2_ = kavemi::nubrix::CreateBasicFragmentProgram(
          absl::StrCat(header_, kPass2));
      RET_CHECK(program_pass2_) << "Problem initializing the program.";
      glUseProgram(program_pass2_);
      glUniform1i(glGetUniformLocation(program_pass2_, "input_frame"), 1);
      // Pass 2 reads pass 1's result on unit 1 and the original mask on unit 2, matching the binds
      // in Suppress.
      glUniform1i(glGetUniformLocation(program_pass2_, "input_orig"), 2);
      // Must come after both programs exist, since it sets the uniform on each of them.
      SetTexelSize(width, height);
      ASSIGN_OR_RETURN(renderer_, kavemi::nubrix::CreateBasicGlRenderer(0, 1));
      // Reports any GL error raised during set-up as the result of Initialize.
      return kavemi::GlhErrorStatus("setting up ghost suppression");
    });
  }

  absl::StatusOr<GpuBuffer> Suppress(const GpuBuffer& mask) override {
    if (mask.width() <= 0 || mask.height() <= 0) {
      return absl::InvalidArgumentError("Empty mask.");
    }
    GpuBuffer output;
    RETURN_IF_ERROR(helper_.RunInGlContext([&]() -> absl::Status {
      // The window is in pixels of the current mask, whatever the first
      // one's size was.
      if (mask.width() != width_ || mask.height() != height_) {
        // Example: a 20x16 mask and then a 13x22 one move the texel size from 1/20 by 1/16 to 1/13
        // by 1/22.
        SetTexelSize(mask.width(), mask.height());
      }
      GlTexture source = helper_.CreateSourceTexture(mask);
      GlTexture final_texture = helper_.CreateDestinationTexture(
          mask.width(), mask.height(), mask.format());
      // Pass 1's counts land in a texture of the mask's format, so the fraction is quantized to
      // that format's precision.
      GlTexture pass1_texture = helper_.CreateDestinationTexture(
          mask.width(), mask.height(), mask.format());

      helper_.BindFramebuffer(pass1_texture);
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, source.name());
      RETURN_IF_ERROR(renderer_->Render(program_pass1_));
      // Unbinds unit 1 before pass 1's result is bound there for reading in pass 2.
      glBindTexture(GL_TEXTURE_2D, 0);
      glFlush();

      helper_.BindFramebuffer(final_texture);
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, pass1_texture.name());
      glActiveTexture(GL_TEXTURE2);
      glBindTexture(GL_TEXTURE_2D, source.name());
      RETURN_IF_ERROR(renderer_->Render(program_pass2_));
      // Unit 2 is still the active unit, so the original mask's bind is cleared before unit 1's.
      glBindTexture(GL_TEXTURE_2D, 0);
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, 0);
      glFlush();
      RETURN_IF_ERROR(kavemi::GlhErrorStatus("suppressing ghosts"));
      // The final texture's frame becomes the output.
      output = std::move(*final_texture.GetFrame<GpuBuffer>());
      return absl::OkStatus();
    }));
    return output;
  }

 private:
  // Call in the GL context.
  void SetTexelSize(int width, int height) {
    const float texel_width = 1.0f / width;
    const float texel_height = 1.0f / height;
    for (GLuint program : {program_pass1_, program_pass2_}) {
      glUseProgram(program);
      glUniform2f(glGetUniformLocation(program, "texel_size"), texel_width,
                  texel_height);
    }
    // Recorded so Suppress can tell when a new mask size needs new uniforms.
    width_ = width;
    height_ = height;
  }

  const std::string header_;
  GlCalculatorHelper helper_;
  // Set only after helper_.Open succeeds; the destructor checks it.
  bool helper_open_ = false;
  GLuint program_pass1_ = 0;
  GLuint program_pass2_ = 0;
  std::unique_ptr<kavemi::nubrix::GlRenderer> renderer_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace

std::string GhostSuppressorShaderHeader(float space_radius,
                                        float min_confidence,
                                        float min_coverage) {
  // row_total is the window's side length: radius 3 gives 7.
  return absl::StrFormat(kHeaderFormat, space_radius, min_confidence,
                         min_coverage, space_radius * 2 + 1);
}

absl::StatusOr<std::unique_ptr<GhostSuppressor>> CreateGhostSuppressorGl(
    CalculatorContext* cc, int width, int height, float space_radius,
    float min_confidence, float min_coverage) {
  auto suppressor = std::make_unique<GhostSuppressorGl>(
      GhostSuppressorShaderHeader(space_radius, min_confidence, min_coverage));
  // A failed set-up destroys the suppressor here, releasing whatever programs were already made,
  // and returns the error.
  RETURN_IF_ERROR(suppressor->Initialize(cc, width, height));
  return suppressor;
}

}  // namespace orvanta
