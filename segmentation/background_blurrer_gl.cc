/*
 * Renders the background blur with GL in three draws. A row pass and a column pass of a mask-aware
 * Gaussian go into reduced-size textures, then a full-size blend divides by the summed weights and
 * mixes the person back in. Both programs are generated from text with the weights written in as
 * literals, so a new radius needs a recompile. Initialize compiles them and reads the maximum
 * texture size, and Blur recompiles only when a per-frame radius differs. All GL work runs through
 * helper_'s RunInGlContext.
 */
#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "compat/log/log.h"
#include "gpu/gl_base.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/shader_util.h"
#include "segmentation/background_blurrer.h"
#include "segmentation/common_utils.h"
#include "segmentation/gl_utils.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::GlTexture;
using ::orvanta::GpuBuffer;

// Pass 0 runs along rows and weighs each sample by how much background it
// is; pass 1 runs along columns over pass 0's weighted sums. The step
// shrinks with the centre's mask, so the person is not smeared outwards.
constexpr char kBlurHead[] = R"(
DEFAULT_PRECISION(highp, float)
in vec2 sample_coordinate;
uniform sampler2D image;
uniform sampler2D mask;
uniform vec2 delta;
uniform int pass;

void main() {
  float alpha = 1.0 - texture(mask, sample_coordinate).r;
  vec4 color = texture(image, sample_coordinate);
  float w = %g;
  if (pass == 0) w *= alpha;
  color *= w;
  vec2 step = delta * alpha;
  vec2 offset = step;
  vec2 coord;
)";

// Each tap adds the pair of samples at plus and minus the offset, both with the same weight filled
// in twice, then moves the offset on by one step. In pass 0 each sample is weighed by its own
// background amount.
constexpr char kBlurTap[] = R"(
  coord = sample_coordinate + offset;
  w = %g;
  if (pass == 0) w *= 1.0 - texture(mask, coord).r;
  color += w * texture(image, coord);
  coord = sample_coordinate - offset;
  w = %g;
  if (pass == 0) w *= 1.0 - texture(mask, coord).r;
  color += w * texture(image, coord);
  offset += step;
)";

// The blur's alpha holds the weights it used: adding the person's own
// pixel with k0 * k0 keeps the division defined where the whole
// neighbourhood is person.
constexpr char kBlendFormat[] = R"(
DEFAULT_PRECISION(highp, float)
in vec2 sample_coordinate;
uniform sampler2D image;
uniform sampler2D mask;
uniform sampler2D blur;

void main() {
  float m = texture(mask, sample_coordinate).r;
  vec4 c = texture(image, sample_coordinate);
  vec4 b = texture(blur, sample_coordinate);
  b += (%g * m) * c;
  b /= b.a;
  fragColor = %s;
}
)";

class BackgroundBlurrerGl : public BackgroundBlurrer {
 public:
  // A negative scale or resolution stands for an unset option.
  BackgroundBlurrerGl(int radius, float blur_scale, int blur_resolution,
                      BackgroundBlurCalculatorOptions::DebugMode debug_mode)
      : radius_(radius),
        blur_scale_(blur_scale),
        blur_resolution_(blur_resolution),
        debug_mode_(debug_mode) {}

  // GL objects are released only if Open succeeded, and only inside the GL context, where the
  // renderer is also destroyed.
  ~BackgroundBlurrerGl() override {
    if (!helper_open_) return;
    helper_.RunInGlContext([this] {
      DeletePrograms();
      renderer_.reset();
    });
  }

  // The helper is opened first, since each later step runs inside its GL context.
  absl::Status Initialize(orvanta::CalculatorContext* cc) {
    RETURN_IF_ERROR(helper_.Open(cc));
    helper_open_ = true;
    return helper_.RunInGlContext([this]() -> absl::Status {
      RETURN_IF_ERROR(CompileBlurShader(radius_));
      glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size_);
      ASSIGN_OR_RETURN(renderer_, CreateBasicGlRenderer(0, 1));
      return kavemi::GlhErrorStatus("setting up the background blur");
    });
  }

  absl::StatusOr<GpuBuffer> Blur(const GpuBuffer& image, const GpuBuffer& mask,
                                 std::optional<int> resolution,
                                 std::optional<int> radius) override {
    if (image.width() <= 0 || image.height() <= 0 || mask.width() <= 0 ||
        mask.height() <= 0) {
      return absl::InvalidArgumentError(
          absl::StrFormat("Empty image (%dx%d) or mask (%dx%d).", image.width(),
                          image.height(), mask.width(), mask.height()));
    }
    // Only the image is held against the maximum texture size; max_texture_size_ stays 0 until
    // Initialize has read it.
    if (image.width() > max_texture_size_ ||
        image.height() > max_texture_size_) {
      return absl::InvalidArgumentError(
          "Image beyond the maximum texture size.");
    }
    GpuBuffer output;
    RETURN_IF_ERROR(helper_.RunInGlContext([&]() -> absl::Status {
      if (resolution.has_value()) blur_resolution_ = *resolution;
      if (radius.has_value()) {
        RET_CHECK(radius.value() >= kMinBlurRadius);
        RET_CHECK(radius.value() <= kMaxBlurRadius);
        // radius_ changes only after a successful compile, and an equal radius reuses the current
        // programs.
        if (*radius != radius_) {
          RETURN_IF_ERROR(CompileBlurShader(*radius));
          radius_ = *radius;
        }
      }
      int width = image.width();
      int height = image.height();
      // When neither a resolution nor a scale above kMinScale is in use, for example when both are
      // unset, the render size starts from the mask's size instead of the image's.
      if (blur_resolution_ <= 0 && blur_scale_ <= kMinScale) {
        width = mask.width();
        height = mask.height();
      }
      // AdjustRenderSize may change width and height in place or return an error, which ends this
      // frame.
      RETURN_IF_ERROR(AdjustRenderSize(blur_resolution_, blur_scale_, kMinScale,
                                       max_texture_size_, &width, &height));
      glDisable(GL_BLEND);
      GlTexture image_texture = helper_.CreateSourceTexture(image);
      GlTexture mask_texture = helper_.CreateSourceTexture(mask);

      // Uniforms apply to the program in use, so the blur program is made current before they are
      // set. Delta is one texel of the render size: 1/12 for a width of 12.
      glUseProgram(blur_program_);
      glUniform2f(delta_location_, 1.0f / width, 0.0f);
      glUniform1i(pass_location_, 0);
      ASSIGN_OR_RETURN(
          GlTexture pass1,
          RenderBlurOnePass(image_texture, mask_texture, width, height));
      glUseProgram(blur_program_);
      glUniform2f(delta_location_, 0.0f, 1.0f / height);
      glUniform1i(pass_location_, 1);
      ASSIGN_OR_RETURN(GlTexture pass2,
                       RenderBlurOnePass(pass1, mask_texture, width, height));

      // The blend writes at the image's full size, whatever the render size.
      GlTexture destination =
          helper_.CreateDestinationTexture(image.width(), image.height());
      helper_.BindFramebuffer(destination);
      BindTexture(0, image_texture);
      BindTexture(1, mask_texture);
      BindTexture(2, pass2);
      RETURN_IF_ERROR(renderer_->Render(blend_program_));
      for (int unit : {2, 1, 0}) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, 0);
      }
      glFlush();
      RETURN_IF_ERROR(kavemi::GlhErrorStatus("blurring the background"));
      output = std::move(*destination.GetFrame<GpuBuffer>());
      return absl::OkStatus();
    }));
    return output;
  }

 private:
  static void BindTexture(int unit, const GlTexture& texture) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture.name());
  }

  absl::StatusOr<GlTexture> RenderBlurOnePass(const GlTexture& source,
                                              const GlTexture& mask, int width,
                                              int height) {
    GlTexture destination = helper_.CreateDestinationTexture(
        width, height, orvanta::GpuBufferFormat::kBGRA32);
    helper_.BindFramebuffer(destination);
    BindTexture(0, source);
    BindTexture(1, mask);
    RETURN_IF_ERROR(renderer_->Render(blur_program_));
    for (int unit : {1, 0}) {
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    return destination;
  }

  void DeletePrograms() {
    // Each name is zeroed after deletion, so a second call deletes nothing.
    for (GLuint* program : {&blur_program_, &blend_program_}) {
      if (*program != 0) glDeleteProgram(*program);
      *program = 0;
    }
  }

  // Call in the GL context.
  absl::Status CompileBlurShader(int radius) {
    // Both programs are rebuilt, because the blend constant k0 * k0 also depends on the radius.
    DeletePrograms();
    const std::vector<float> weights = BlurWeights(radius);
    const std::string blur = BlurFragmentShader(weights);
    VLOG(2) << "Blur program fragment code: " << blur;
    blur_program_ = CreateBasicFragmentProgram(blur);
    RET_CHECK(blur_program_) << "Problem initializing the blur program ";
    glUseProgram(blur_program_);
    // Sampler units are set once per compile; the program must be current for glUniform to reach
    // it.
    glUniform1i(glGetUniformLocation(blur_program_, "image"), 0);
    glUniform1i(glGetUniformLocation(blur_program_, "mask"), 1);
    delta_location_ = glGetUniformLocation(blur_program_, "delta");
    pass_location_ = glGetUniformLocation(blur_program_, "pass");
    blend_program_ = CreateBasicFragmentProgram(
        BlendFragmentShader(weights[0], debug_mode_));
    RET_CHECK(blend_program_) << "Problem initializing the blend program.";
    glUseProgram(blend_program_);
    glUniform1i(glGetUniformLocation(blend_program_, "image"), 0);
    glUniform1i(glGetUniformLocation(blend_program_, "mask"), 1);
    glUniform1i(glGetUniformLocation(blend_program_, "blur"), 2);
    glUseProgram(0);
    return absl::OkStatus();
  }

  int radius_;
  // A blur_scale_ at or below kMinScale, or a blur_resolution_ at or below 0, counts as unused in
  // Blur.
  float blur_scale_;
  int blur_resolution_;
  const BackgroundBlurCalculatorOptions::DebugMode debug_mode_;
  orvanta::GlCalculatorHelper helper_;
  bool helper_open_ = false;
  GLuint blur_program_ = 0;
  GLuint blend_program_ = 0;
  GLint delta_location_ = -1;
  GLint pass_location_ = -1;
  GLint max_texture_size_ = 0;
  std::unique_ptr<GlRenderer> renderer_;
};

}  // namespace

// The weights are exp(-2 i^2 / N^2), normalised so that the centre plus twice each side weight
// sums to 1. For N = 2, c is -0.5: the raw weights 1, 0.6065 and 0.1353 sum to 2.4837, giving
// about 0.4026, 0.2442 and 0.0545.
std::vector<float> BlurWeights(int radius) {
  std::vector<float> weights = {1.0f};
  const float c = -2.0f / static_cast<float>(radius * radius);
  float sum = 1.0f;
  for (int i = 1; i <= radius; ++i) {
    weights.push_back(
        std::exp(static_cast<float>(i) * c * static_cast<float>(i)));
    sum += 2 * weights.back();
  }
  for (float& weight : weights) weight /= sum;
  return weights;
}

// There is one tap block per weight after k0, so radius 8 yields eight unrolled blocks and no
// loop.
std::string BlurFragmentShader(const std::vector<float>& weights) {
  std::string body = absl::StrFormat(kBlurHead, weights[0]);
  for (size_t i = 1; i < weights.size(); ++i) {
    absl::StrAppendFormat(&body, kBlurTap, weights[i], weights[i]);
  }
  absl::StrAppend(&body, "  fragColor = color;\n}\n");
  return body;
}

std::string BlendFragmentShader(
    float k0, BackgroundBlurCalculatorOptions::DebugMode debug_mode) {
  // Any mode other than RENDER_MASK and RENDER_BLUR, including the unspecified one, mixes the blur
  // and the frame by the mask.
  const char* output = "mix(b, c, m)";
  if (debug_mode == BackgroundBlurCalculatorOptions::RENDER_MASK) {
    output = "mix(vec4(0.0, 0.0, 1.0, 1.0), c, m)";
  } else if (debug_mode == BackgroundBlurCalculatorOptions::RENDER_BLUR) {
    output = "b";
  }
  return absl::StrFormat(kBlendFormat, k0 * k0, output);
}

absl::StatusOr<std::unique_ptr<BackgroundBlurrer>> CreateBackgroundBlurrerGl(
    orvanta::CalculatorContext* cc, int radius, std::optional<float> blur_scale,
    std::optional<int> blur_resolution,
    BackgroundBlurCalculatorOptions::DebugMode debug_mode) {
  auto blurrer = std::make_unique<BackgroundBlurrerGl>(
      radius, blur_scale.value_or(-1.0f), blur_resolution.value_or(-1),
      debug_mode);
  // On failure the blurrer is destroyed here, and its destructor releases GL state only if the
  // helper had been opened.
  RETURN_IF_ERROR(blurrer->Initialize(cc));
  return blurrer;
}

}  // namespace kavemi::nubrix
