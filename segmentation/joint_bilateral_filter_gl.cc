/*
 * Builds and runs a joint bilateral filter on GL. MakeJointBilateralKernel turns the options into
 * per-tap spatial weights, offsets and a colour coefficient. Create compiles a fragment shader
 * sized to that kernel, and Apply renders one image through it, weighting each tap by its spatial
 * weights and by how close the guide's colour at the tap is to the guide's centre colour. The
 * kernel arrays and the colour coefficient are fixed at creation; only the texel size changes per
 * frame.
 */
#include "segmentation/joint_bilateral_filter_gl.h"

#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/shader_util.h"
#include "segmentation/common_utils.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// $range: taps per axis; $color_coeff: the colour exponent factor.
constexpr char kFragmentTemplate[] = R"(
DEFAULT_PRECISION(highp, float)
in vec2 sample_coordinate;
uniform sampler2D input_frame;
uniform sampler2D guide_frame;
uniform float space_kernel[$range];
uniform float offset[$range];
uniform vec2 texel_size;

void main() {
  vec3 center = texture(guide_frame, sample_coordinate).rgb;
  vec3 sum = vec3(0.0);
  float total = 0.0;
  for (int i = 0; i < $range; ++i) {
    for (int j = 0; j < $range; ++j) {
      vec2 uv = sample_coordinate + vec2(offset[i], offset[j]) * texel_size;
      vec3 difference = center - texture(guide_frame, uv).rgb;
      float weight = space_kernel[i] * space_kernel[j] *
          exp(dot(difference, difference) * $color_coeff);
      total += weight;
      sum += weight * texture(input_frame, uv).rgb;
    }
  }
  fragColor = vec4(sum / total, 1.0);
}
)";

// -0.5 / (x^2 + 1e-6), the square in single precision.
float GaussianCoefficient(float sigma) {
  // The 1e-6 keeps sigma 0 finite: it gives -0.5 / 1e-6 = -500000. Sigma 2 gives about -0.125.
  return static_cast<float>(-0.5 / (static_cast<double>(sigma * sigma) + 1e-6));
}

}  // namespace

// A negative sigma or radius fails with an error, as does a step, scale or resolution that is set
// but not positive. Unset output_scale and resolution keep the kernel's defaults.
absl::StatusOr<JointBilateralKernel> MakeJointBilateralKernel(
    const kavemi::JointBilateralFilterCalculatorOptions& options) {
  const float color_sigma = options.color_sigma();
  const int space_radius = options.space_radius();
  RET_CHECK(color_sigma >= 0);
  RET_CHECK(space_radius >= 0);
  float step = 1.0f;
  if (options.has_step()) {
    step = options.step();
    RET_CHECK(step > 0);
  }
  JointBilateralKernel kernel;
  if (options.has_output_scale()) {
    kernel.output_scale = options.output_scale();
    RET_CHECK(kernel.output_scale > 0);
  }
  if (options.has_resolution()) {
    kernel.resolution = options.resolution();
    RET_CHECK(kernel.resolution > 0);
  }
  // Example: radius 5 at step 2 gives 2.5, rounded to 3, so h is 3 and there are 7 taps at offsets
  // -6, -4, -2, 0, 2, 4, 6.
  const float half_range = std::round(static_cast<float>(space_radius) / step);
  // A step far below the radius would make a kernel no shader can hold.
  RET_CHECK(half_range <= 64)
      << "Too many taps: radius " << space_radius << " at step " << step;
  const int h = static_cast<int>(half_range);
  // The spatial sigma is half the radius. Radius 5 gives sigma 2.5 and a coefficient near -0.08,
  // so the centre tap weighs 1 and the tap at offset 2 weighs about exp(-0.32).
  const float space_coeff =
      GaussianCoefficient(0.5f * static_cast<float>(space_radius));
  for (int i = 0; i <= 2 * h; ++i) {
    const float offset = static_cast<float>(i - h) * step;
    kernel.offsets.push_back(offset);
    kernel.space_kernel.push_back(std::exp(offset * (offset * space_coeff)));
  }
  kernel.color_coeff = GaussianCoefficient(color_sigma);
  return kernel;
}

// The tap count becomes the array sizes and loop bounds, and the colour coefficient is printed
// with %f (six decimals), so both are constants of the compiled program.
std::string JointBilateralFragmentShader(int range, float color_coeff) {
  return absl::StrReplaceAll(
      kFragmentTemplate,
      {{"$range", absl::StrCat(range)},
       {"$color_coeff", absl::StrFormat("%f", color_coeff)}});
}

JointBilateralFilterGl::JointBilateralFilterGl(float color_coeff,
                                               std::vector<float> space_kernel,
                                               std::vector<float> offsets,
                                               float output_scale,
                                               int resolution)
    : color_coeff_(color_coeff),
      space_kernel_(std::move(space_kernel)),
      offsets_(std::move(offsets)),
      output_scale_(output_scale),
      resolution_(resolution) {}

absl::StatusOr<std::unique_ptr<JointBilateralFilterGl>>
JointBilateralFilterGl::Create(CalculatorContext* cc, float color_coeff,
                               std::vector<float> space_kernel,
                               std::vector<float> offsets, float output_scale,
                               int resolution) {
  // The kernel and offsets index the same taps, and an empty kernel would make zero-sized shader
  // arrays.
  RET_CHECK(!space_kernel.empty() && space_kernel.size() == offsets.size());
  std::unique_ptr<JointBilateralFilterGl> filter(
      new JointBilateralFilterGl(color_coeff, std::move(space_kernel),
                                 std::move(offsets), output_scale, resolution));
  RETURN_IF_ERROR(filter->Initialize(cc));
  return filter;
}

JointBilateralFilterGl::~JointBilateralFilterGl() {
  // Nothing GL exists before the helper has opened. Otherwise the program and renderer are
  // released inside the GL context.
  if (!helper_open_) return;
  helper_.RunInGlContext([this] {
    if (program_ != 0) glDeleteProgram(program_);
    program_ = 0;
    renderer_.reset();
  });
}

absl::Status JointBilateralFilterGl::Initialize(CalculatorContext* cc) {
  RETURN_IF_ERROR(helper_.Open(cc));
  // Set before the GL setup so that, if InitializeGl fails, the destructor still runs its cleanup.
  helper_open_ = true;
  return helper_.RunInGlContext([this] { return InitializeGl(); });
}

absl::Status JointBilateralFilterGl::InitializeGl() {
  const int range = static_cast<int>(space_kernel_.size());
  program_ = kavemi::nubrix::CreateBasicFragmentProgram(
      JointBilateralFragmentShader(range, color_coeff_));
  RET_CHECK(program_) << "Problem initializing the program.";
  glUseProgram(program_);
  // Texture units 1 and 2 match the ones Apply binds the source and guide to.
  glUniform1i(glGetUniformLocation(program_, "input_frame"), 1);
  glUniform1i(glGetUniformLocation(program_, "guide_frame"), 2);
  glUniform1fv(glGetUniformLocation(program_, "space_kernel"), range,
               space_kernel_.data());
  glUniform1fv(glGetUniformLocation(program_, "offset"), range,
               offsets_.data());
  // The texel size depends on the frame size, so its location is kept for Apply. The maximum
  // texture size bounds the render size there.
  texel_size_location_ = glGetUniformLocation(program_, "texel_size");
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size_);
  ASSIGN_OR_RETURN(renderer_, kavemi::nubrix::CreateBasicGlRenderer(0, 1));
  return kavemi::GlhErrorStatus("setting up the joint bilateral filter");
}

absl::StatusOr<GpuBuffer> JointBilateralFilterGl::Apply(
    const GpuBuffer& image, const GpuBuffer& guide) {
  GpuBuffer output;
  RETURN_IF_ERROR(helper_.RunInGlContext([&]() -> absl::Status {
    if (image.width() <= 0 || image.height() <= 0) {
      return absl::InvalidArgumentError("Empty image.");
    }
    // The render size starts from the guide, not the image, and is then adjusted for resolution_,
    // output_scale_ and the texture limit.
    int width = guide.width();
    int height = guide.height();
    RETURN_IF_ERROR(kavemi::nubrix::AdjustRenderSize(
        resolution_, output_scale_, 0.0f, max_texture_size_, &width, &height));
    GlTexture source = helper_.CreateSourceTexture(image);
    GlTexture guide_texture = helper_.CreateSourceTexture(guide);
    glUseProgram(program_);
    // The uniform is reset only when the size differs from the last frame's.
    if (width != texel_width_ || height != texel_height_) {
      glUniform2f(texel_size_location_, 1.0f / width, 1.0f / height);
      texel_width_ = width;
      texel_height_ = height;
    }
    GlTexture destination =
        helper_.CreateDestinationTexture(width, height, image.format());
    helper_.BindFramebuffer(destination);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, source.name());
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, guide_texture.name());
    RETURN_IF_ERROR(renderer_->Render(program_));
    // Unbinds unit 2, which is still active, and then unit 1, leaving no textures bound.
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glFlush();
    RETURN_IF_ERROR(kavemi::GlhErrorStatus("joint bilateral filtering"));
    output = std::move(*destination.GetFrame<GpuBuffer>());
    return absl::OkStatus();
  }));
  return output;
}

}  // namespace orvanta
