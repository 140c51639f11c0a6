/*
 * Relights a GPU frame with one point light. The shader converts each pixel to linear light, adds
 * a Lambert diffuse term scaled by the mask and the optional albedo, and converts the result back
 * to sRGB. FillExpectations checks the required IMAGE, NORMALS, MASK and OUTPUT tags. Open merges
 * the options into a Light that later float packets overwrite and that persists from frame to
 * frame. Process runs in the GL context: it builds the program on the first image, forwards the
 * image unchanged when a connected texture input has no packet, and otherwise updates the light
 * and renders; Close frees the program and renderer in that context.
 */
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/legacy_calculator.h"
#include "framework/packet_type.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/gpu_buffer.h"
#include "gpu/shader_util.h"
#include "segmentation/gl_utils.h"
#include "segmentation/lambert_shading_calculator.pb.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

constexpr char kImageTag[] = "IMAGE";
constexpr char kNormalsTag[] = "NORMALS";
constexpr char kMaskTag[] = "MASK";
constexpr char kAlbedoTag[] = "ALBEDO";
constexpr char kOutputTag[] = "OUTPUT";
// Optional float streams; each packet overrides the matching light value, and that value holds
// until the next packet arrives.
constexpr char kLightXTag[] = "LIGHTX";
constexpr char kLightYTag[] = "LIGHTY";
constexpr char kLightZTag[] = "LIGHTZ";
constexpr char kLightRTag[] = "LIGHTR";
constexpr char kLightGTag[] = "LIGHTG";
constexpr char kLightBTag[] = "LIGHTB";
constexpr char kAttenuationTag[] = "ATTENUATION";
constexpr char kIntensityTag[] = "INTENSITY";

// Adds the diffuse light of one point light to the masked pixels, in linear
// light. Without USE_ALBEDO the albedo factor is 1.
constexpr char kShadingShader[] = R"(
DEFAULT_PRECISION(highp, float)
#define PI 3.1415926538
in vec2 sample_coordinate;
uniform sampler2D image;
uniform sampler2D normals;
uniform sampler2D mask;
#ifdef USE_ALBEDO
uniform sampler2D albedo;
#endif  // USE_ALBEDO
uniform vec3 light_pos;
uniform vec3 falloff;
uniform float light_intensity;
uniform vec4 light_color;

vec3 SrgbToLinear(vec3 c) {
  vec3 low = c / 12.92;
  vec3 high = pow((c + 0.055) / 1.055, vec3(2.4));
  return mix(high, low, vec3(lessThan(c, vec3(0.04045))));
}

vec3 LinearToSrgb(vec3 c) {
  vec3 low = 12.92 * c;
  vec3 high = 1.055 * pow(max(c, vec3(0.0)), vec3(1.0 / 2.4)) - 0.055;
  return mix(high, low, vec3(lessThan(c, vec3(0.0031308))));
}

void main() {
  vec3 source_color =
      SrgbToLinear(texture(image, sample_coordinate).rgb);
  vec3 raw_normal =
      clamp(texture(normals, sample_coordinate).rgb, 0.0, 1.0);
  vec3 normal = normalize(raw_normal * 2.0 - 1.0);
  float alpha_mask = texture(mask, sample_coordinate).r;
#ifdef USE_ALBEDO
  float albedo_luma = max(0.0, texture(albedo, sample_coordinate).r);
#else
  float albedo_luma = 1.0;
#endif  // USE_ALBEDO
  vec3 p = vec3(sample_coordinate - 0.5, 0.0);

  float theta = light_pos.y * PI;
  float phi = (1.0 - light_pos.x) * PI + PI / 2.0;
  vec3 light = light_pos.z * vec3(sin(theta) * sin(phi), cos(theta),
                                  -sin(theta) * cos(phi));
  vec3 to_light = light - p;
  float d = length(to_light);
  float attenuation = 1.0 / (falloff.x + falloff.y * d + falloff.z * d * d);
  float visibility = clamp(dot(to_light / d, normal), 0.0, 1.0);
  vec3 lit = visibility * light_intensity * light_color.rgb * attenuation;

  vec3 result =
      LinearToSrgb(source_color * (1.0 + albedo_luma * alpha_mask * lit));
#if defined(RENDER_LIGHT_DIR)
  result = normalize(light);
#elif defined(RENDER_LIGHT_DIST)
  result = vec3(length(light));
#elif defined(RENDER_ATTENUATION)
  result = vec3(attenuation);
#elif defined(RENDER_DIFFUSE)
  result = vec3(visibility);
#elif defined(RENDER_INTENSITY)
  result = vec3(light_intensity);
#elif defined(RENDER_NORMALS)
  result = raw_normal;
#elif defined(RENDER_ALBEDO)
  result = vec3(albedo_luma / 3.0);
#elif defined(RENDER_MASK)
  result = vec3(alpha_mask);
#endif
  fragColor = vec4(result, 1.0);
}
)";

// The light values that persist from frame to frame.
struct Light {
  // The colour is kept in 0..1, not the 0..255 of the light_color option, because the shader
  // multiplies it straight into linear light.
  float color[4] = {0.99215f, 0.95687f, 0.86275f, 1.0f};
  // In the shader, x and y pick the direction and z the distance: (0.5, 0.5, 1) gives theta = pi/2
  // and phi = pi, so the light sits at (0, 0, 1), straight in front of the frame centre.
  float position[3] = {0.5f, 0.5f, 1.0f};
  float intensity = 1.0f;
  // Constant, linear and quadratic terms of attenuation = 1 / (a + b d + c d^2); at d = 1 the
  // defaults sum to 0.1 + 0.4 + 0.5 = 1, so the attenuation there is exactly 1.
  float falloff[3] = {0.1f, 0.4f, 0.5f};
};

}  // namespace

// Relights a frame: adds the diffuse light of one point light to the masked
// person, using per-pixel normals and optionally an albedo.
class LambertShadingCalculator : public kavemi::Calculator {
 public:
  // The albedo input and every light stream are optional, and each connected one is typed here;
  // the three position streams are typed only when all three are connected.
  static absl::Status FillExpectations(
      const kavemi::CalculatorOptions& /*options*/,
      orvanta::PacketTypeSet* inputs, orvanta::PacketTypeSet* outputs,
      orvanta::PacketTypeSet* input_side_packets) {
    for (const char* tag : {kImageTag, kNormalsTag, kMaskTag}) {
      if (!inputs->HasTag(tag)) {
        return absl::InvalidArgumentError(absl::StrCat(tag, " input not set."));
      }
    }
    if (!outputs->HasTag(kOutputTag)) {
      return absl::InvalidArgumentError("OUTPUT not set.");
    }
    for (const char* tag : {kImageTag, kNormalsTag, kMaskTag, kAlbedoTag}) {
      if (inputs->HasTag(tag)) inputs->Get(tag, 0).Set<orvanta::GpuBuffer>();
    }
    if (inputs->HasTag(kLightXTag) && inputs->HasTag(kLightYTag) &&
        inputs->HasTag(kLightZTag)) {
      for (const char* tag : {kLightXTag, kLightYTag, kLightZTag}) {
        inputs->Get(tag, 0).Set<float>();
      }
    }
    for (const char* tag :
         {kLightRTag, kLightGTag, kLightBTag, kAttenuationTag, kIntensityTag}) {
      if (inputs->HasTag(tag)) inputs->Get(tag, 0).Set<float>();
    }
    // The side packets are the ones the GL helper needs in order to reach the graph's GL context.
    outputs->Get(kOutputTag, 0).Set<orvanta::GpuBuffer>();
    return orvanta::GlCalculatorHelper::SetupInputSidePackets(
        input_side_packets);
  }

  ~LambertShadingCalculator() override {
    // A renderer still held was made in the GL context; free it there.
    if (renderer_ != nullptr) {
      helper_.RunInGlContext([this] { renderer_.reset(); });
    }
  }

  absl::Status Open() override {
    // Offset 0 declares that each output carries its input's timestamp, so downstream nodes need
    // not wait on this node to learn the timestamp bound.
    SetOffset(orvanta::TimestampDiff(0));
    options_ = Options().GetExtension(LambertShadingCalculatorOptions::ext);
    if (options_.has_light_color()) {
      // Option colours are 0..255 and are scaled to the 0..1 the shader uses, so 255 maps to 1.
      light_.color[0] = options_.light_color().r() / 255.0f;
      light_.color[1] = options_.light_color().g() / 255.0f;
      light_.color[2] = options_.light_color().b() / 255.0f;
      light_.color[3] = 1.0f;
    }
    // Position and falloff are taken only when all three parts are set; a partial set leaves all
    // three defaults in place.
    if (options_.has_light_pos_x() && options_.has_light_pos_y() &&
        options_.has_light_pos_z()) {
      light_.position[0] = options_.light_pos_x();
      light_.position[1] = options_.light_pos_y();
      light_.position[2] = options_.light_pos_z();
    }
    if (options_.has_light_intensity()) {
      light_.intensity = options_.light_intensity();
    }
    if (options_.has_falloff_x() && options_.has_falloff_y() &&
        options_.has_falloff_z()) {
      light_.falloff[0] = options_.falloff_x();
      light_.falloff[1] = options_.falloff_y();
      light_.falloff[2] = options_.falloff_z();
    }
    // Both checks run before the helper opens, so a bad value fails the graph's start even when no
    // frame ever arrives.
    if (options_.number_of_lights() < 1) {
      return absl::InvalidArgumentError("Number of lights must be > 0.");
    }
    // The range test is negated so that NaN, which fails both comparisons, is rejected too; 0 and
    // 1 themselves are outside the allowed range.
    if (!(options_.ring_light_radius() > 0 &&
          options_.ring_light_radius() < 1)) {
      return absl::InvalidArgumentError(
          "Ring light radius must be between 0-1.");
    }
    return helper_.Open(InputSidePackets());
  }

  absl::Status Process() override {
    // The whole of Process runs in the GL context because SetUpGl and Render both issue GL calls.
    return helper_.RunInGlContext([this]() -> absl::Status {
      // No image packet at this timestamp means no output packet either.
      if (Inputs().Get(kImageTag, 0).IsEmpty()) return absl::OkStatus();
      // The program is built on the first image, inside the GL context; the albedo define it needs
      // depends only on the node's tags, which never change.
      if (!initialized_) {
        RETURN_IF_ERROR(SetUpGl());
        initialized_ = true;
      }
      const orvanta::Packet& image_packet = Inputs().Get(kImageTag, 0).Value();
      // Without normals, mask or a connected albedo there is nothing to
      // shade with: the frame goes on unchanged.
      for (const char* tag : {kNormalsTag, kMaskTag, kAlbedoTag}) {
        // The very same packet is forwarded, so the output keeps the image's buffer and timestamp
        // without a render.
        if (Inputs().HasTag(tag) && Inputs().Get(tag, 0).IsEmpty()) {
          Outputs().Get(kOutputTag, 0).AddPacket(image_packet);
          return absl::OkStatus();
        }
      }
      // The light must be updated before Render, which uploads the light values as uniforms.
      UpdateLight();
      return Render(image_packet.Get<orvanta::GpuBuffer>());
    });
  }

  absl::Status Close() override {
    helper_.RunInGlContext([this] {
      if (program_ != 0) glDeleteProgram(program_);
      program_ = 0;
      renderer_.reset();
    });
    return absl::OkStatus();
  }

 private:
  // Whether ALBEDO is connected. The graph fixes this, so SetUpGl and Render agree on which
  // texture units are in use.
  bool HasAlbedo() const { return Inputs().HasTag(kAlbedoTag); }

  // The float input at `tag`, when the node has it and it holds a packet.
  const float* FloatInput(const char* tag) const {
    if (!Inputs().HasTag(tag) || Inputs().Get(tag, 0).IsEmpty()) {
      return nullptr;
    }
    // The pointer refers into the current input packet and is usable only during this Process
    // call.
    return &Inputs().Get(tag, 0).Get<float>();
  }

  // Each light value is overwritten only when its stream has a packet, so values persist across
  // frames that carry no packet.
  void UpdateLight() {
    const float* x = FloatInput(kLightXTag);
    const float* y = FloatInput(kLightYTag);
    const float* z = FloatInput(kLightZTag);
    if (x != nullptr && y != nullptr && z != nullptr) {
      // The x stream is mirrored: a stream value x becomes 1 - x, so 0.25 on the stream lights the
      // frame as the option value 0.75 does.
      light_.position[0] = 1.0f - *x;
      light_.position[1] = *y;
      light_.position[2] = *z;
    }
    const float* r = FloatInput(kLightRTag);
    const float* g = FloatInput(kLightGTag);
    const float* b = FloatInput(kLightBTag);
    if (r != nullptr && g != nullptr && b != nullptr) {
      // Unlike the option, stream colours are used as given and are not divided by 255, so they
      // must already be in 0..1.
      light_.color[0] = *r;
      light_.color[1] = *g;
      light_.color[2] = *b;
    }
    // The ATTENUATION stream sets only the constant falloff term; the linear and quadratic terms
    // keep their current values.
    if (const float* a = FloatInput(kAttenuationTag)) light_.falloff[0] = *a;
    if (const float* i = FloatInput(kIntensityTag)) light_.intensity = *i;
  }

  absl::Status SetUpGl() {
    std::string defines;
    // A debug mode other than RENDER_FINAL becomes a preprocessor define named after the enum
    // value, and the shader then outputs that quantity in place of the shaded colour.
    if (options_.has_debug_mode() &&
        options_.debug_mode() !=
            LambertShadingCalculatorOptions::RENDER_FINAL) {
      absl::StrAppend(&defines, "#define ",
                      LambertShadingCalculatorOptions::DebugMode_Name(
                          options_.debug_mode()),
                      ";\n");
    }
    if (HasAlbedo()) absl::StrAppend(&defines, "#define USE_ALBEDO;\n");
    // The defines go ahead of the preamble and the shader body so that the shader's #ifdef blocks
    // can see them.
    const std::string fragment =
        absl::StrCat(defines, kavemi::kKavemiFragmentShaderPreamble,
                     kKavemiFragmentFragColorOutputDeclaration, kShadingShader);
    // Attribute locations 0 and 1 must match the ones passed to CreateBasicGlRenderer below.
    const GLchar* attribute_names[] = {"position", "texture_coordinate"};
    const GLint attribute_locations[] = {0, 1};
    kavemi::GlhCreateProgram(kavemi::kBasicVertexShader, fragment.c_str(), 2,
                             attribute_names, attribute_locations, &program_);
    RET_CHECK(program_) << "Problem initializing the shader program.";
    glUseProgram(program_);
    // Sampler units are set once here: image on 0, normals on 1, mask on 2 and albedo on 3. Render
    // binds its textures in the same order.
    glUniform1i(glGetUniformLocation(program_, "image"), 0);
    glUniform1i(glGetUniformLocation(program_, "normals"), 1);
    glUniform1i(glGetUniformLocation(program_, "mask"), 2);
    if (HasAlbedo()) glUniform1i(glGetUniformLocation(program_, "albedo"), 3);
    // Uniform locations are looked up once and reused for every frame.
    light_pos_location_ = glGetUniformLocation(program_, "light_pos");
    falloff_location_ = glGetUniformLocation(program_, "falloff");
    intensity_location_ = glGetUniformLocation(program_, "light_intensity");
    color_location_ = glGetUniformLocation(program_, "light_color");
    glUseProgram(0);
    ASSIGN_OR_RETURN(renderer_, CreateBasicGlRenderer(0, 1));
    return absl::OkStatus();
  }

  absl::Status Render(const orvanta::GpuBuffer& image) {
    // Textures are made before any is bound: making one may rebind the
    // active unit.
    orvanta::GlTexture source = helper_.CreateSourceTexture(image);
    std::vector<orvanta::GlTexture> textures;
    // Normals and mask are required by FillExpectations, so they always land on units 1 and 2 and
    // an albedo on unit 3, matching SetUpGl.
    for (const char* tag : {kNormalsTag, kMaskTag, kAlbedoTag}) {
      if (!Inputs().HasTag(tag)) continue;
      textures.push_back(helper_.CreateSourceTexture(
          Inputs().Get(tag, 0).Get<orvanta::GpuBuffer>()));
    }
    // The output takes the image's size whatever the sizes of the other inputs, because the shader
    // samples every input at the same normalised coordinates.
    orvanta::GlTexture destination = helper_.CreateDestinationTexture(
        source.width(), source.height(), orvanta::GpuBufferFormat::kBGRA32);
    helper_.BindFramebuffer(destination);
    glUseProgram(program_);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, source.name());
    for (size_t i = 0; i < textures.size(); ++i) {
      glActiveTexture(GL_TEXTURE1 + i);
      glBindTexture(GL_TEXTURE_2D, textures[i].name());
    }
    glUniform3fv(light_pos_location_, 1, light_.position);
    glUniform3fv(falloff_location_, 1, light_.falloff);
    glUniform1f(intensity_location_, light_.intensity);
    glUniform4fv(color_location_, 1, light_.color);
    // The render status is held back rather than returned at once, so the texture units are
    // unbound even when drawing fails.
    absl::Status rendered = renderer_->Render(program_);
    // Units are unbound from the highest one used down to unit 0, which leaves unit 0 active at
    // the end.
    for (int unit = static_cast<int>(textures.size()); unit >= 0; --unit) {
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    // Submits the queued draw commands before the frame is passed downstream.
    glFlush();
    RETURN_IF_ERROR(rendered);
    RETURN_IF_ERROR(kavemi::GlhErrorStatus("Lambert shading"));
    // The destination texture's frame is released into a new packet stamped with the input
    // timestamp.
    Outputs()
        .Get(kOutputTag, 0)
        .Add(destination.GetFrame<orvanta::GpuBuffer>().release(),
             InputTimestamp());
    return absl::OkStatus();
  }

  orvanta::GlCalculatorHelper helper_;
  // Set only once SetUpGl has succeeded.
  bool initialized_ = false;
  LambertShadingCalculatorOptions options_;
  GLuint program_ = 0;
  Light light_;
  GLint light_pos_location_ = -1;
  GLint falloff_location_ = -1;
  GLint intensity_location_ = -1;
  GLint color_location_ = -1;
  // Made in the GL context, and freed there by Close or by the destructor.
  std::unique_ptr<GlRenderer> renderer_;
};
REGISTER_CALCULATOR(LambertShadingCalculator);

}  // namespace kavemi::nubrix
