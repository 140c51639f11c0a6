/*
 * Blends two GPU frames into a new BGRA frame with a fragment shader that mixes from the first
 * frame toward the second by a weight. The weight is a mask texture's red or alpha channel, a
 * constant float from a stream, or, in lightwrap mode, the mask capped by its blurred copy.
 * GetContract and Open fix the mode and reject inconsistent options, and the shader is built on
 * the first Process inside the GL context. GlRender binds the inputs to texture units 1 to 4,
 * draws the size of the chosen video and emits the result at the input timestamp. When a needed
 * mask is missing, it passes the second frame through instead.
 */
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_mask_overlay_calculator.pb.h"
#include "gpu/gl_quad_renderer.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/gpu_buffer.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

using ::orvanta::CalculatorContext;
using ::orvanta::CalculatorContract;
using ::orvanta::GlCalculatorHelper;
using ::orvanta::GlTexture;
using ::orvanta::GpuBuffer;
using ::orvanta::Packet;

constexpr char kVideoTag[] = "VIDEO";
constexpr char kMaskTag[] = "MASK";
constexpr char kConstMaskTag[] = "CONST_MASK";
constexpr char kBlurredMaskTag[] = "BLURRED_MASK";
constexpr char kOutputTag[] = "OUTPUT";

// The mask component is spliced in after "#define MASK_COMPONENT ".
constexpr char kTextureMaskHead[] = R"(
    DEFAULT_PRECISION(highp, float)

    in vec2 sample_coordinate;
    uniform sampler2D frame1;
    uniform sampler2D frame2;
    uniform sampler2D mask;

    void main() {
      vec4 color1 = texture(frame1, sample_coordinate);
      vec4 color2 = texture(frame2, sample_coordinate);

      vec4 weight = texture(mask, sample_coordinate);

    #define MASK_COMPONENT )";

// With "r" spliced in, head plus tail read weight.r. mix gives color1 at weight 0 and color2 at
// weight 1, so a weight of 0.25 gives three quarters of color1.
constexpr char kTextureMaskTail[] = R"(

      gl_FragColor = mix(color1, color2, weight.MASK_COMPONENT);
    }
  )";

constexpr char kLightwrapHead[] = R"(
    DEFAULT_PRECISION(highp, float)

    in vec2 sample_coordinate;
    uniform sampler2D frame1;
    uniform sampler2D frame2;
    uniform sampler2D mask;
    uniform sampler2D mask_blurred;
    uniform float opacity;

    void main() {
      vec4 color1 = texture(frame1, sample_coordinate);
      vec4 color2 = texture(frame2, sample_coordinate);

    #define MASK_COMPONENT )";

// With opacity 0.5, a blurred value of 0.2 and a mask of 1, the weight is min(0.4, 1) = 0.4, so
// the scaled blurred mask limits where the second frame shows.
constexpr char kLightwrapTail[] = R"(

      float mask_px = texture(mask, sample_coordinate).MASK_COMPONENT;
      float mask_blurred_px = texture(mask_blurred, sample_coordinate).MASK_COMPONENT;
      float weight = min(mask_blurred_px / opacity, mask_px);

      gl_FragColor = mix(color1, color2, weight);
    }
  )";

// This variant needs no mask texture: the weight is the "mask" uniform, which GlRender sets for
// each packet.
constexpr char kConstantMaskSource[] = R"(
    DEFAULT_PRECISION(highp, float)

    in vec2 sample_coordinate;
    uniform sampler2D frame1;
    uniform sampler2D frame2;
    uniform float mask;

    void main() {
      vec4 color1 = texture(frame1, sample_coordinate);
      vec4 color2 = texture(frame2, sample_coordinate);
      float weight = mask;

      gl_FragColor = mix(color1, color2, weight);
    }
  )";

}  // namespace

// Blends "VIDEO":0 and "VIDEO":1 on the GPU, weighting the second by a mask
// texture's channel, a constant per packet, or (lightwrap) the mask capped by
// its blurred copy divided by an opacity.
class GlMaskOverlayCalculator : public orvanta::CalculatorBase {
 public:
  ~GlMaskOverlayCalculator() override;

  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  absl::Status GlSetup();
  absl::Status GlRender(CalculatorContext* cc);

  GlCalculatorHelper helper_;
  // Any channel other than ALPHA reads red (see GlSetup).
  GlMaskOverlayCalculatorOptions::MaskChannel mask_channel_ =
      GlMaskOverlayCalculatorOptions::RED;
  bool use_mask_tex_ = false;
  bool use_lightwrap_ = false;
  float lightwrap_opacity_ = 0.5f;
  // A value of 0 sizes the output like VIDEO:0, and any other value, not just 1, uses VIDEO:1.
  int video_size_index_ = 0;

  // Stays false after a failed GlSetup, so the next Process rebuilds the shader.
  bool initialized_ = false;
  // Draws with the textures on units 1 to 4: "frame1", "frame2", then
  // "mask" and "mask_blurred" where used.
  QuadRenderer renderer_;
  // The constant mask's uniform.
  GLint mask_unif_ = -1;
};
REGISTER_CALCULATOR(GlMaskOverlayCalculator);

absl::Status GlMaskOverlayCalculator::GetContract(CalculatorContract* cc) {
  RETURN_IF_ERROR(
      GlCalculatorHelper::SetupInputSidePackets(&cc->InputSidePackets()));
  cc->Inputs().Get(kVideoTag, 0).Set<GpuBuffer>();
  cc->Inputs().Get(kVideoTag, 1).Set<GpuBuffer>();
  // A "MASK" stream wins over "CONST_MASK" if both are present, and Open makes the same choice
  // through use_mask_tex_.
  if (cc->Inputs().HasTag(kMaskTag)) {
    cc->Inputs().Get(kMaskTag, 0).Set<GpuBuffer>();
  } else if (cc->Inputs().HasTag(kConstMaskTag)) {
    cc->Inputs().Get(kConstMaskTag, 0).Set<float>();
  } else {
    return absl::NotFoundError(
        "At least one mask input stream must be present.");
  }
  // BLURRED_MASK is only typed here; Open ties it to lightwrap blending.
  if (cc->Inputs().HasTag(kBlurredMaskTag)) {
    cc->Inputs().Get(kBlurredMaskTag, 0).Set<GpuBuffer>();
  }
  cc->Outputs().Get(kOutputTag, 0).Set<GpuBuffer>();
  return absl::OkStatus();
}

absl::Status GlMaskOverlayCalculator::Open(CalculatorContext* cc) {
  cc->SetOffset(orvanta::TimestampDiff(0));
  const auto& options = cc->Options<GlMaskOverlayCalculatorOptions>();
  mask_channel_ = options.mask_channel();
  use_mask_tex_ = cc->Inputs().HasTag(kMaskTag);
  use_lightwrap_ = options.lightwrap_blending();
  lightwrap_opacity_ = options.lightwrap_opacity();
  video_size_index_ = options.video_size_index();
  // Lightwrap needs both mask textures, and an opacity above zero keeps the shader's division
  // defined. For example, an opacity of 0 or of 1.5 is rejected.
  if (use_lightwrap_) {
    RET_CHECK(use_mask_tex_ && cc->Inputs().HasTag(kBlurredMaskTag));
    RET_CHECK(lightwrap_opacity_ > 0.0);
    RET_CHECK(lightwrap_opacity_ <= 1.0);
  }
  // Without lightwrap a blurred mask would go unused, so it is refused.
  if (cc->Inputs().HasTag(kBlurredMaskTag)) RET_CHECK(use_lightwrap_);
  return helper_.Open(cc->InputSidePackets());
}

absl::Status GlMaskOverlayCalculator::Process(CalculatorContext* cc) {
  return helper_.RunInGlContext([this, cc]() -> absl::Status {
    if (!initialized_) {
      RETURN_IF_ERROR(GlSetup());
      initialized_ = true;
    }
    // Blending state left on in this GL context would combine the quad with the destination's old
    // contents instead of replacing them.
    glDisable(GL_BLEND);
    RETURN_IF_ERROR(GlRender(cc));
    return GlhErrorStatus("blending two frames");
  });
}

absl::Status GlMaskOverlayCalculator::GlRender(CalculatorContext* cc) {
  const Packet& input1 = cc->Inputs().Get(kVideoTag, 0).Value();
  const Packet& input2 = cc->Inputs().Get(kVideoTag, 1).Value();
  // When either video is missing, nothing is sent at this timestamp.
  if (input1.IsEmpty() || input2.IsEmpty()) return absl::OkStatus();
  const Packet& mask_packet =
      cc->Inputs().Get(use_mask_tex_ ? kMaskTag : kConstMaskTag, 0).Value();
  // Without its blurred copy a lightwrap mask cannot be applied either.
  if (mask_packet.IsEmpty() ||
      (use_lightwrap_ &&
       cc->Inputs().Get(kBlurredMaskTag, 0).Value().IsEmpty())) {
    // The second frame's packet itself is forwarded, keeping its timestamp and its buffer.
    cc->Outputs().Get(kOutputTag, 0).AddPacket(input2);
    return absl::OkStatus();
  }

  const GpuBuffer& buffer1 = input1.Get<GpuBuffer>();
  const GpuBuffer& buffer2 = input2.Get<GpuBuffer>();
  GlTexture src1 = helper_.CreateSourceTexture(buffer1);
  GlTexture src2 = helper_.CreateSourceTexture(buffer2);
  GlTexture mask_tex;
  GlTexture mask_blurred_tex;
  if (use_mask_tex_) {
    mask_tex = helper_.CreateSourceTexture(mask_packet.Get<GpuBuffer>());
  }
  if (use_lightwrap_) {
    mask_blurred_tex = helper_.CreateSourceTexture(
        cc->Inputs().Get(kBlurredMaskTag, 0).Get<GpuBuffer>());
  }
  const GpuBuffer& size_source = video_size_index_ == 0 ? buffer1 : buffer2;
  GlTexture dst =
      helper_.CreateDestinationTexture(size_source.width(), size_source.height(),
                                       orvanta::GpuBufferFormat::kBGRA32);
  // A texture the helper could not make has name 0; RunInGlContext reports
  // why.
  if (src1.name() == 0 || src2.name() == 0 || dst.name() == 0 ||
      (use_mask_tex_ && mask_tex.name() == 0) ||
      (use_lightwrap_ && mask_blurred_tex.name() == 0)) {
    return absl::OkStatus();
  }
  helper_.BindFramebuffer(dst);

  // Unit order must match the sampler order given to renderer_ in GlSetup. Open guarantees that
  // lightwrap always has a mask texture, so unit 4 is only used with unit 3 bound.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src1.target(), src1.name());
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(src2.target(), src2.name());
  if (use_mask_tex_) {
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(mask_tex.target(), mask_tex.name());
  }
  if (use_lightwrap_) {
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(mask_blurred_tex.target(), mask_blurred_tex.name());
  }

  // Uniform writes go to the program in use, so the program is made current before the constant
  // weight is set.
  if (!use_mask_tex_) {
    glUseProgram(renderer_.program());
    glUniform1f(mask_unif_, mask_packet.Get<float>());
  }
  // Stretch scaling, with the destination's own size on both sides, draws over the whole output,
  // so inputs of another size are resampled to it.
  const absl::Status render_status = renderer_.GlRender(
      dst.width(), dst.height(), dst.width(), dst.height(),
      FrameScaleMode::kStretch, FrameRotation::kNone, /*flip_horizontal=*/false,
      /*flip_vertical=*/false, /*flip_texture=*/false);

  // Units are unbound in reverse order before the render status is checked, so a failed draw
  // leaves no textures bound.
  if (use_lightwrap_) {
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(mask_blurred_tex.target(), 0);
  }
  if (use_mask_tex_) {
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(mask_tex.target(), 0);
  }
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(src2.target(), 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src1.target(), 0);
  glFlush();
  RETURN_IF_ERROR(render_status);

  // The output frame is taken before dst is released, and it is sent only after all textures have
  // gone back to the helper.
  std::unique_ptr<GpuBuffer> output = dst.GetFrame<GpuBuffer>();
  src1.Release();
  src2.Release();
  mask_tex.Release();
  mask_blurred_tex.Release();
  dst.Release();
  cc->Outputs().Get(kOutputTag, 0).Add(output.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

absl::Status GlMaskOverlayCalculator::GlSetup() {
  // What a failed attempt left behind is not leaked by the next one.
  renderer_.GlTeardown();
  const std::string mask_component =
      mask_channel_ == GlMaskOverlayCalculatorOptions::ALPHA ? "a" : "r";
  std::string frag_src = kKavemiFragmentShaderPreamble;
  // The order of these sampler names fixes their texture units, matching the bindings in GlRender.
  std::vector<const GLchar*> textures = {"frame1", "frame2"};
  if (use_lightwrap_) {
    absl::StrAppend(&frag_src, kLightwrapHead, mask_component, kLightwrapTail);
    textures.insert(textures.end(), {"mask", "mask_blurred"});
  } else if (use_mask_tex_) {
    absl::StrAppend(&frag_src, kTextureMaskHead, mask_component,
                    kTextureMaskTail);
    textures.push_back("mask");
  } else {
    absl::StrAppend(&frag_src, kConstantMaskSource);
  }
  RETURN_IF_ERROR(renderer_.GlSetup(frag_src.c_str(), textures));

  const GLuint program = renderer_.program();
  if (!use_mask_tex_) mask_unif_ = glGetUniformLocation(program, "mask");
  // Opacity never changes, so it is set once here. glUseProgram(0) then leaves no program current
  // for other GL code.
  if (use_lightwrap_) {
    glUseProgram(program);
    glUniform1f(glGetUniformLocation(program, "opacity"), lightwrap_opacity_);
    glUseProgram(0);
  }
  return GlhErrorStatus("setting up the mask overlay");
}

GlMaskOverlayCalculator::~GlMaskOverlayCalculator() {
  // The renderer's GL objects are torn down with their context current.
  helper_.RunInGlContext([this] { renderer_.GlTeardown(); });
}

}  // namespace kavemi
