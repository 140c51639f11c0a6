// "GlContrastBlendCalculator": exposure, contrast and shadow saturation of a
// camera frame corrected on the GPU from brightness statistics, fully on the
// person and partly on the background.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_frame.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gpu_buffer.h"
#include "gpu/shader_util.h"
#include "relighting/contrast.h"
#include "relighting/gl_contrast_blend_calculator.pb.h"
#include "segmentation/gl_utils.h"
#include "util/task/ret_check.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

constexpr char kBlendImageTag[] = "IMAGE";
constexpr char kBlendMaskTag[] = "MASK";
constexpr char kBlendPercentilesTag[] = "PERCENTILES";
constexpr char kAvgLumaTag[] = "AVG_BRIGHTNESS";
constexpr char kAvgLumaFgBgTag[] = "AVG_BRIGHTNESS_FG_BG";
constexpr char kGainTag[] = "GAIN";

using FloatPair = std::pair<float, float>;

// Entries in the S-curve table, one per 8-bit level.
constexpr int kLutSize = 256;

// Uniforms of every shader variant. mul and add are set per frame, the others once in GlSetup,
// with the S-curve pair set only for a positive strength. An unset uniform is zero after linking,
// and with s_curve_strength 0 both de_punch and punch return their input.
constexpr char kDeclarations[] = R"(
DEFAULT_PRECISION(highp, float)
in vec2 sample_coordinate;
uniform sampler2D input_frame;
uniform float mul;
uniform float add;
uniform float luminosity_blend;
uniform sampler2D s_curve_inv_lut;
uniform float s_curve_strength;
uniform float saturation_strength;
)";

// Present only with MASK, since only kMaskBlend reads them.
constexpr char kMaskDeclarations[] = R"(
uniform sampler2D mask_frame;
uniform float background_blend;
)";

// The S-curve table holds DePunch(i / 255) in texel i, so a value is looked
// up at the centre of texel value·255.
constexpr char kFunctions[] = R"(
vec3 to_linear_rgb(vec3 c) {
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)),
             step(vec3(0.04045), c));
}

vec3 to_srgb(vec3 l) {
  return mix(12.92 * l, 1.055 * pow(l, vec3(1.0 / 2.4)) - 0.055,
             step(vec3(0.0031308), l));
}

vec3 punch(vec3 x, float s) {
  return s * x * x * (3.0 - 2.0 * x) + (1.0 - s) * x;
}

float lut(float y) {
  return texture(s_curve_inv_lut, vec2((y * 255.0 + 0.5) / 256.0, 0.0)).r;
}

vec3 de_punch(vec3 y, float s) {
  if (s > 0.0) return vec3(lut(y.r), lut(y.g), lut(y.b));
  return y;
}

vec3 rgb2hsv(vec3 c) {
  vec4 K = vec4(0.0, -1.0 / 3.0, 2.0 / 3.0, -1.0);
  vec4 p = mix(vec4(c.bg, K.wz), vec4(c.gb, K.xy), step(c.b, c.g));
  vec4 q = mix(vec4(p.xyw, c.r), vec4(c.r, p.yzx), step(p.x, c.r));
  float d = q.x - min(q.w, q.y);
  float e = 1.0e-10;
  return vec3(abs(q.z + (q.w - q.y) / (6.0 * d + e)), d / (q.x + e), q.x);
}

vec3 hsv2rgb(vec3 c) {
  vec4 K = vec4(1.0, 2.0 / 3.0, 1.0 / 3.0, 3.0);
  vec3 p = abs(fract(c.xxx + K.xyz) * 6.0 - K.www);
  return c.z * mix(K.xxx, clamp(p - K.xxx, 0.0, 1.0), c.y);
}

vec3 adjust_saturation(vec3 pix, float strength, float luminosity) {
  if (strength == 1.0) return pix;
  vec3 hsv = rgb2hsv(pix);
  float s = hsv.y;
  hsv.y = mix(s, s * strength, (1.0 - luminosity) * s);
  return hsv2rgb(hsv);
}
)";

// Luminosity is the mean of R, G and B. The multiplier fades with brightness but never drops below
// min(mul, 1). For example, mul 2, luminosity 0.5 and luminosity_blend 1 give max(4·0.75, 1) = 3,
// while a white pixel gets 1. The result is then mixed back toward the raw pixel by
// luminosity·luminosity_blend.
constexpr char kMainHead[] = R"(
void main() {
  vec3 pix_raw = texture(input_frame, sample_coordinate).rgb;
  float luminosity = (pix_raw.r + pix_raw.g + pix_raw.b) / 3.0;
  float lum_strength = luminosity_blend;
  vec3 pix = adjust_saturation(pix_raw, saturation_strength, luminosity);
  vec3 linear = to_linear_rgb(de_punch(pix, s_curve_strength));
  float mul_factor =
      max(mul * mul * (1.0 - luminosity * luminosity * lum_strength *
                                 lum_strength),
          min(mul, 1.0));
  vec3 adjusted = punch(
      to_srgb(clamp(linear * mul_factor + add, 0.0, 1.0)), s_curve_strength);
  adjusted = mix(adjusted, pix_raw, luminosity * lum_strength);
)";

// A background pixel (mask 0) gets background_blend of the correction; a person pixel (mask 1)
// gets all of it.
constexpr char kMaskBlend[] = R"(
  float m = max(background_blend, texture(mask_frame, sample_coordinate).r);
  adjusted = mix(pix_raw, adjusted, m);
)";

// Alpha is always written as 1.
constexpr char kMainTail[] = R"(
  fragColor = vec4(adjusted, 1.0);
}
)";

}  // namespace

// Brightens and re-contrasts IMAGE: the low and high PERCENTILES give an
// exposure multiplier and black level offset, applied in linear light
// between removing and re-applying an S-curve; shadows lose saturation and
// bright pixels keep some of their value. With a MASK the background gets
// only a share of the correction. Frames whose statistics are missing, or
// whose AVG_BRIGHTNESS is above max_brightness_threshold, pass unchanged.
class GlContrastBlendCalculator : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    auto& inputs = cc->Inputs();
    inputs.Get(kBlendImageTag, 0).Set<orvanta::GpuBuffer>();
    cc->Outputs().Get(kBlendImageTag, 0).Set<orvanta::GpuBuffer>();
    if (inputs.HasTag(kBlendMaskTag)) {
      inputs.Get(kBlendMaskTag, 0).Set<orvanta::GpuBuffer>();
    }
    // PERCENTILES is required; MASK, GAIN and one of the two brightness inputs are optional.
    inputs.Get(kBlendPercentilesTag, 0).Set<FloatPair>();
    if (inputs.HasTag(kAvgLumaTag) || inputs.HasTag(kAvgLumaFgBgTag)) {
      // Connecting both brightness inputs at once is a contract error.
      RET_CHECK(cc->Inputs().HasTag(kAvgLumaTag) !=
                cc->Inputs().HasTag(kAvgLumaFgBgTag))
          << "Only one of AVG_BRIGHTNESS_FG_BG and AVG_BRIGHTNESS should be "
             "used";
      if (inputs.HasTag(kAvgLumaTag)) inputs.Get(kAvgLumaTag, 0).Set<float>();
      if (inputs.HasTag(kAvgLumaFgBgTag)) {
        inputs.Get(kAvgLumaFgBgTag, 0).Set<FloatPair>();
      }
    }
    if (inputs.HasTag(kGainTag)) inputs.Get(kGainTag, 0).Set<float>();
    return orvanta::GlCalculatorHelper::UpdateContract(cc);
  }

  ~GlContrastBlendCalculator() override {
    // The GL objects belong to the helper's context, so they are deleted inside it.
    helper_.RunInGlContext([this] { GlTeardown(); });
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    // The output packet has its input's timestamp.
    cc->SetOffset(orvanta::TimestampDiff(0));
    options_ = cc->Options<GlContrastBlendCalculatorOptions>();
    has_mask_ = cc->Inputs().HasTag(kBlendMaskTag);
    has_avg_luma_ = cc->Inputs().HasTag(kAvgLumaTag);
    has_fg_bg_ = cc->Inputs().HasTag(kAvgLumaFgBgTag);
    has_gain_ = cc->Inputs().HasTag(kGainTag);
    return helper_.Open(cc);
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    return helper_.RunInGlContext([this, cc]() -> absl::Status {
      if (!initialized_) {
        // Setup waits for the first packet and runs in the GL context. After a failure,
        // initialized_ stays false and the next packet tries again.
        RETURN_IF_ERROR(GlSetup());
        initialized_ = true;
      }
      RETURN_IF_ERROR(GlRender(cc));
      return GlhErrorStatus("blending the contrast correction");
    });
  }

  absl::Status Close(orvanta::CalculatorContext* /*cc*/) override {
    // Nothing was created, so the GL context is not entered.
    if (program_ == 0 && renderer_ == nullptr && !lut_) {
      return absl::OkStatus();
    }
    return helper_.RunInGlContext([this]() -> absl::Status {
      GlTeardown();
      return GlhErrorStatus("deleting the contrast blend's GL objects");
    });
  }

 private:
  absl::Status GlSetup() {
    // What a failed attempt left behind is not leaked by the next one.
    GlTeardown();
    std::string body = kDeclarations;
    if (has_mask_) body += kMaskDeclarations;
    // The shader is assembled from the declarations, the functions, the main head, the mask blend
    // when MASK is connected, and the tail.
    absl::StrAppend(&body, kFunctions, kMainHead, has_mask_ ? kMaskBlend : "",
                    kMainTail);
    program_ = nubrix::CreateBasicFragmentProgram(body);
    RET_CHECK(program_) << "Problem initializing the program.";

    glUseProgram(program_);
    // Texture units: the frame on 1, the mask on 2, and the S-curve table on 3 with a mask or on 2
    // without.
    glUniform1i(glGetUniformLocation(program_, "input_frame"), 1);
    glUniform1f(glGetUniformLocation(program_, "luminosity_blend"),
                options_.luminosity_blend_strength());
    if (has_mask_) {
      glUniform1i(glGetUniformLocation(program_, "mask_frame"), 2);
      // Kept because GlRender may replace the configured share on each frame.
      background_blend_location_ =
          glGetUniformLocation(program_, "background_blend");
      glUniform1f(background_blend_location_, options_.bg_blend_strength());
    }
    mul_location_ = glGetUniformLocation(program_, "mul");
    add_location_ = glGetUniformLocation(program_, "add");
    glUniform1f(glGetUniformLocation(program_, "saturation_strength"),
                options_.shadow_saturation_strength());

    ASSIGN_OR_RETURN(renderer_, nubrix::CreateBasicGlRenderer(0, 1));

    const float strength = options_.s_curve_strength();
    if (strength > 0) {
      // Alignment 1 keeps the 256 floats contiguous, so values[i] is texel i.
      orvanta::ImageFrame table(ImageFormat::VEC32F1, kLutSize, 1,
                                /*alignment_boundary=*/1);
      float* values = reinterpret_cast<float*>(table.MutablePixelData());
      for (int i = 0; i < kLutSize; ++i) {
        // Texel 0 holds DePunch(0) and texel 255 holds DePunch(1).
        values[i] = contrast::DePunch(i / 255.0f, strength);
      }
      lut_ = helper_.GpuBufferCopyingImageFrame(table);
      RET_CHECK(lut_) << "Could not upload the S-curve table.";
      glUniform1i(glGetUniformLocation(program_, "s_curve_inv_lut"),
                  has_mask_ ? 3 : 2);
      glUniform1f(glGetUniformLocation(program_, "s_curve_strength"), strength);
    }
    glUseProgram(0);
    return GlhErrorStatus("setting up the contrast blend");
  }

  void GlTeardown() {
    if (program_ != 0) glDeleteProgram(program_);
    program_ = 0;
    renderer_.reset();
    lut_ = orvanta::GpuBuffer();
    // Cleared so that the next packet runs GlSetup again.
    initialized_ = false;
  }

  absl::Status GlRender(orvanta::CalculatorContext* cc) {
    const auto& inputs = cc->Inputs();
    const orvanta::Packet& image = inputs.Get(kBlendImageTag, 0).Value();
    if (image.IsEmpty()) return absl::OkStatus();
    // no_mask and no_luma are true only for a connected input that is empty at this timestamp.
    const bool no_mask = has_mask_ && inputs.Get(kBlendMaskTag, 0).IsEmpty();
    const bool no_luma = has_avg_luma_ && inputs.Get(kAvgLumaTag, 0).IsEmpty();
    const bool no_percentiles = inputs.Get(kBlendPercentilesTag, 0).IsEmpty();
    // Without AVG_BRIGHTNESS connected, the threshold is never checked. A missing
    // AVG_BRIGHTNESS_FG_BG does not stop the correction.
    if (no_mask || no_luma || no_percentiles ||
        (has_avg_luma_ && inputs.Get(kAvgLumaTag, 0).Get<float>() >
                              options_.max_brightness_threshold())) {
      // The frame passes unchanged, as the same packet.
      cc->Outputs().Get(kBlendImageTag, 0).AddPacket(image);
      return absl::OkStatus();
    }

    const auto& frame = image.Get<orvanta::GpuBuffer>();
    orvanta::GlTexture src = helper_.CreateSourceTexture(frame);
    orvanta::GlTexture dst = helper_.CreateDestinationTexture(
        frame.width(), frame.height(), frame.format());
    orvanta::GlTexture mask;
    if (has_mask_) {
      mask = helper_.CreateSourceTexture(
          inputs.Get(kBlendMaskTag, 0).Get<orvanta::GpuBuffer>());
    }
    orvanta::GlTexture table;
    if (lut_) table = helper_.CreateSourceTexture(lut_);
    // A texture the helper could not make has name 0; RunInGlContext
    // reports why.
    if (src.name() == 0 || dst.name() == 0 || (has_mask_ && mask.name() == 0) ||
        (lut_ && table.name() == 0)) {
      // Nothing is sent at this timestamp.
      return absl::OkStatus();
    }
    helper_.BindFramebuffer(dst);

    const auto [low, high] =
        inputs.Get(kBlendPercentilesTag, 0).Get<FloatPair>();
    // The black-level offset lifts the low percentile to the lower target: target 0.2 and low 0.05
    // give 0.15, while a low above the target gives 0.
    const float add = std::max(options_.lower_target_brightness() - low, 0.0f);
    float mul = contrast::ComputeExposureMultiplier(
        add, low, high, options_.lower_target_brightness(),
        options_.upper_target_brightness(), options_.max_allowed_gain(),
        options_.lower_percentile_weight());
    glUseProgram(program_);
    glUniform1f(add_location_, add);

    float blend = options_.bg_blend_strength();
    // Without a background mean for this frame the configured share holds.
    if (has_mask_ && has_fg_bg_ && !inputs.Get(kAvgLumaFgBgTag, 0).IsEmpty()) {
      const float background =
          inputs.Get(kAvgLumaFgBgTag, 0).Get<FloatPair>().second;
      // With this frame's background mean, the share becomes max(1 − mean, configured). A mean of
      // 0.3 with a configured 0.5 gives 0.7; a mean of 0.8 keeps 0.5. It only takes effect with
      // MASK.
      blend = std::max(1 - background, options_.bg_blend_strength());
    }
    if (has_gain_ && !inputs.Get(kGainTag, 0).IsEmpty()) {
      // The gain is limited to [0, 2] and scales the multiplier. With MASK it also adjusts the
      // background share.
      const float gain =
          std::clamp(inputs.Get(kGainTag, 0).Get<float>(), 0.0f, 2.0f);
      mul *= gain;
      if (has_mask_) blend = contrast::AdjustBlendStrength(blend, gain);
    }
    glUniform1f(mul_location_, mul);
    if (has_mask_) glUniform1f(background_blend_location_, blend);

    // Units: the frame on 1, then the mask (when given) and the table.
    const GLenum table_unit = has_mask_ ? GL_TEXTURE3 : GL_TEXTURE2;
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(src.target(), src.name());
    if (has_mask_) {
      glActiveTexture(GL_TEXTURE2);
      glBindTexture(mask.target(), mask.name());
    }
    glActiveTexture(table_unit);
    // Without a table this binds texture 0, which the shader never samples because
    // s_curve_strength stays 0.
    glBindTexture(GL_TEXTURE_2D, table.name());
    // The status is held so that the bindings are undone before an error returns.
    const absl::Status render_status = renderer_->Render(program_);
    glActiveTexture(table_unit);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (has_mask_) {
      glActiveTexture(GL_TEXTURE2);
      glBindTexture(mask.target(), 0);
    }
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(src.target(), 0);
    glUseProgram(0);
    glFlush();
    RETURN_IF_ERROR(render_status);

    // The frame is taken from dst before the textures are released.
    std::unique_ptr<orvanta::GpuBuffer> output =
        dst.GetFrame<orvanta::GpuBuffer>();
    src.Release();
    mask.Release();
    table.Release();
    dst.Release();
    cc->Outputs()
        .Get(kBlendImageTag, 0)
        .Add(output.release(), cc->InputTimestamp());
    return absl::OkStatus();
  }

  GlContrastBlendCalculatorOptions options_;
  // Which optional inputs are connected, fixed in Open.
  bool has_mask_ = false;
  bool has_avg_luma_ = false;
  bool has_fg_bg_ = false;
  bool has_gain_ = false;

  orvanta::GlCalculatorHelper helper_;
  // The GL objects below live in the helper's context, from the first
  // processed packet until Close.
  bool initialized_ = false;
  GLuint program_ = 0;
  std::unique_ptr<nubrix::GlRenderer> renderer_;
  // These stay -1 until GlSetup looks the locations up.
  GLint mul_location_ = -1;
  GLint add_location_ = -1;
  GLint background_blend_location_ = -1;
  // DePunch over 256 steps as a 256 x 1 float texture; only with a positive
  // s_curve_strength.
  orvanta::GpuBuffer lut_;
};
REGISTER_CALCULATOR(GlContrastBlendCalculator);

}  // namespace kavemi
