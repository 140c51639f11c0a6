/*
 * Does the same resize-and-set-alpha in GL. One textured draw samples the image over the output
 * framebuffer and replaces its alpha with the mask's red channel, or with 0. Two programs are
 * built from one fragment source that differ only in the SET_ALPHA define, and both are created on
 * the first image inside the GL context, together with the renderer that draws them. Process picks
 * the program by whether a mask packet is present and binds the image to texture unit 1 and the
 * mask to unit 2, matching the sampler uniforms set in SetUpGl. It sends the destination frame at
 * the input timestamp; Close and the destructor release the GL objects in the GL context.
 */
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/shader_util.h"
#include "segmentation/gl_utils.h"
#include "segmentation/resize_and_set_alpha_calculator.pb.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

constexpr char kImageTag[] = "IMAGE";
constexpr char kImageAlphaTag[] = "IMAGE_ALPHA";
constexpr char kTransformedImageTag[] = "TRANSFORMED_IMAGE";

// Each fragment samples the image at its coordinate, which resamples the image to the
// framebuffer's size; the mask is sampled at the same coordinate, so its size need not match.
constexpr char kFragmentBody[] = R"(
DEFAULT_PRECISION(mediump, float)
in vec2 sample_coordinate;
uniform sampler2D image;
#ifdef SET_ALPHA
uniform sampler2D alpha;
#endif  // SET_ALPHA

void main() {
  vec4 color = texture(image, sample_coordinate);
#ifdef SET_ALPHA
  color.a = texture(alpha, sample_coordinate).r;
#else
  color.a = 0.0;
#endif  // SET_ALPHA
  fragColor = color;
}
)";

// The defines go ahead of the body so the #ifdef blocks see them.
GLuint CreateProgram(const char* defines) {
  return CreateBasicFragmentProgram(absl::StrCat(defines, kFragmentBody));
}

}  // namespace

class ResizeAndSetAlphaCalculatorGl : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    cc->Inputs().Get(kImageTag, 0).Set<orvanta::GpuBuffer>();
    // IMAGE_ALPHA is declared only when the graph wires it, and Process checks HasTag before
    // reading it.
    if (cc->Inputs().HasTag(kImageAlphaTag)) {
      cc->Inputs().Get(kImageAlphaTag, 0).Set<orvanta::GpuBuffer>();
    }
    cc->Outputs().Get(kTransformedImageTag, 0).Set<orvanta::GpuBuffer>();
    return orvanta::GlCalculatorHelper::UpdateContract(cc);
  }

  ~ResizeAndSetAlphaCalculatorGl() override {
    // A renderer still held was made in the GL context; free it there.
    if (renderer_ != nullptr) {
      helper_.RunInGlContext([this] { renderer_.reset(); });
    }
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    // Every output is sent at its input's timestamp, so the offset is declared as zero.
    cc->SetOffset(orvanta::TimestampDiff(0));
    options_ = cc->Options<ResizeAndSetAlphaCalculatorOptions>();
    return helper_.Open(cc);
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    if (cc->Inputs().Get(kImageTag, 0).IsEmpty()) return absl::OkStatus();
    return helper_.RunInGlContext([this, cc]() -> absl::Status {
      // Programs and renderer need a current GL context, so they are built on the first image
      // inside RunInGlContext, not in Open.
      if (!initialized_) {
        RETURN_IF_ERROR(SetUpGl());
        initialized_ = true;
      }
      const auto& image =
          cc->Inputs().Get(kImageTag, 0).Get<orvanta::GpuBuffer>();
      orvanta::GlTexture source = helper_.CreateSourceTexture(image);
      // Width and height fall back separately: options with only output_width keep the source
      // height.
      const int width = options_.has_output_width() ? options_.output_width()
                                                    : source.width();
      const int height = options_.has_output_height() ? options_.output_height()
                                                      : source.height();
      RET_CHECK(width > 0 && height > 0)
          << "The output size must be positive, got " << width << "x" << height;
      const bool with_alpha = cc->Inputs().HasTag(kImageAlphaTag) &&
                              !cc->Inputs().Get(kImageAlphaTag, 0).IsEmpty();
      // Textures are made before any is bound: making one may rebind the
      // active unit.
      orvanta::GlTexture alpha;
      if (with_alpha) {
        alpha = helper_.CreateSourceTexture(
            cc->Inputs().Get(kImageAlphaTag, 0).Get<orvanta::GpuBuffer>());
      }
      // The destination is always BGRA32, so the output has four channels whatever the input's
      // format.
      orvanta::GlTexture destination = helper_.CreateDestinationTexture(
          width, height, orvanta::GpuBufferFormat::kBGRA32);
      helper_.BindFramebuffer(destination);
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, source.name());
      if (with_alpha) {
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, alpha.name());
        // The mask stays bound on unit 2 only for this draw.
        RETURN_IF_ERROR(renderer_->Render(program_resize_and_set_alpha_));
        glBindTexture(GL_TEXTURE_2D, 0);
      } else {
        RETURN_IF_ERROR(renderer_->Render(program_resize_));
      }
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, 0);
      RETURN_IF_ERROR(kavemi::GlhErrorStatus("resizing and setting alpha"));
      // release() hands ownership of the frame to the packet, which is stamped with the input
      // timestamp.
      cc->Outputs()
          .Get(kTransformedImageTag, 0)
          .Add(destination.GetFrame<orvanta::GpuBuffer>().release(),
               cc->InputTimestamp());
      return absl::OkStatus();
    });
  }

  absl::Status Close(orvanta::CalculatorContext* /*cc*/) override {
    helper_.RunInGlContext([this] {
      for (GLuint* program :
           {&program_resize_and_set_alpha_, &program_resize_}) {
        // Handles are zeroed so a later pass skips them.
        if (*program != 0) glDeleteProgram(*program);
        *program = 0;
      }
      renderer_.reset();
    });
    return absl::OkStatus();
  }

 private:
  absl::Status SetUpGl() {
    program_resize_ = CreateProgram("");
    RET_CHECK(program_resize_) << "Problem initializing resize program.";
    glUseProgram(program_resize_);
    // Sampler uniforms are program state, so setting units 1 and 2 once here holds for every later
    // draw in Process.
    glUniform1i(glGetUniformLocation(program_resize_, "image"), 1);
    program_resize_and_set_alpha_ = CreateProgram("#define SET_ALPHA;\n");
    RET_CHECK(program_resize_and_set_alpha_)
        << "Problem initializing resize and set alpha program.";
    glUseProgram(program_resize_and_set_alpha_);
    glUniform1i(glGetUniformLocation(program_resize_and_set_alpha_, "image"),
                1);
    glUniform1i(glGetUniformLocation(program_resize_and_set_alpha_, "alpha"),
                2);
    glUseProgram(0);
    ASSIGN_OR_RETURN(renderer_, CreateBasicGlRenderer(0, 1));
    return absl::OkStatus();
  }

  ResizeAndSetAlphaCalculatorOptions options_;
  orvanta::GlCalculatorHelper helper_;
  bool initialized_ = false;
  GLuint program_resize_and_set_alpha_ = 0;
  GLuint program_resize_ = 0;
  std::unique_ptr<GlRenderer> renderer_;
};
REGISTER_CALCULATOR(::kavemi::nubrix::ResizeAndSetAlphaCalculatorGl);

}  // namespace kavemi::nubrix
