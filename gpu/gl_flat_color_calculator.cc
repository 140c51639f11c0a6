/*
 * Draws a full-frame quad of one colour into a new BGRA GPU texture each time the node runs, and
 * sends it on the "VIDEO" output or else the untagged one. Size and colour are members: Open seeds
 * them from the options and the colour side packet, and Process overwrites them from "VIDEO" and
 * "COLOR_FLOATS" packets before drawing. The program and two vertex buffers are made on the first
 * Process inside the GL context. GlSetup frees them again if making them fails, and the destructor
 * deletes them in that same context.
 */
#include <array>
#include <memory>

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_flat_color_calculator.pb.h"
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
using ::orvanta::GpuBufferFormat;

// "VIDEO" tags both the optional input that gives the size and the preferred output, so
// GetContract and Output must agree on which output is used.
constexpr char kFlatColorVideoTag[] = "VIDEO";
constexpr char kColorTag[] = "COLOR_FLOATS";
// These attribute locations are bound into the program by GlhCreateProgram and reused by Process
// when it points each attribute at vbo_[0] or vbo_[1], so the two uses must stay in step.
constexpr GLint kFlatColorAttribVertex = 0;
constexpr GLint kFlatColorAttribTextureCoordinate = 1;

using ColorFloats = std::array<float, 3>;

}  // namespace

// Renders GPU frames of one opaque colour, sized by the options or by the
// "VIDEO" frames. Without a packet on "VIDEO" or "COLOR_FLOATS" at a
// timestamp the last size and colour stay.
class GlFlatColorCalculator : public orvanta::CalculatorBase {
 public:
  ~GlFlatColorCalculator() override;
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  // Leaves nothing behind when it fails, so that the next frame's retry
  // starts clean.
  absl::Status GlSetup();
  absl::Status GlSetupObjects();
  void GlRelease();
  // Picks the same stream GetContract typed: "VIDEO" when that tag exists, otherwise untagged
  // index 0.
  orvanta::OutputStreamShard& Output(CalculatorContext* cc) const;

  // These are used until the options or a "VIDEO" packet replace them, so a node with neither
  // renders 640 by 480.
  int width_ = 640;
  int height_ = 480;
  ColorFloats color_ = {0, 0, 0};
  bool initialized_ = false;
  // Zero means no program and -1 means no uniform location. GlRelease resets program_ and vbo_, so
  // a repeated call deletes nothing twice. vbo_[0] holds the quad positions and vbo_[1] the
  // texture coordinates.
  GLuint program_ = 0;
  GLint color_uniform_ = -1;
  GLuint vbo_[2] = {0, 0};
  GlCalculatorHelper helper_;
};
REGISTER_CALCULATOR(GlFlatColorCalculator);

absl::Status GlFlatColorCalculator::GetContract(CalculatorContract* cc) {
  RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(cc));
  if (cc->Inputs().HasTag(kFlatColorVideoTag)) {
    cc->Inputs().Get(kFlatColorVideoTag, 0).Set<GpuBuffer>();
  }
  if (cc->Inputs().HasTag(kColorTag)) {
    cc->Inputs().Get(kColorTag, 0).Set<ColorFloats>();
  }
  if (cc->InputSidePackets().HasTag(kColorTag)) {
    cc->InputSidePackets().Get(kColorTag, 0).Set<ColorFloats>();
  }
  if (cc->Outputs().HasTag(kFlatColorVideoTag)) {
    cc->Outputs().Get(kFlatColorVideoTag, 0).Set<GpuBuffer>();
  } else {
    // With neither tag present the node still needs some output, and untagged index 0 is the one
    // used.
    RET_CHECK(cc->Outputs().NumEntries() > 0)
        << "GlFlatColorCalculator needs a \"VIDEO\" or an untagged output.";
    cc->Outputs().Get("", 0).Set<GpuBuffer>();
  }
  return absl::OkStatus();
}

orvanta::OutputStreamShard& GlFlatColorCalculator::Output(
    CalculatorContext* cc) const {
  return cc->Outputs().HasTag(kFlatColorVideoTag)
             ? cc->Outputs().Get(kFlatColorVideoTag, 0)
             : cc->Outputs().Get("", 0);
}

absl::Status GlFlatColorCalculator::Open(CalculatorContext* cc) {
  // An offset of zero declares each output at its input's timestamp, which Process keeps by
  // stamping frames with InputTimestamp.
  cc->SetOffset(orvanta::TimestampDiff(0));
  RETURN_IF_ERROR(helper_.Open(cc));
  const auto& options = cc->Options<GlFlatColorCalculatorOptions>();
  if (options.has_output_width()) width_ = options.output_width();
  if (options.has_output_height()) height_ = options.output_height();
  // The colour is always taken from the options first, so the member initialiser never reaches a
  // frame. A "COLOR_FLOATS" side packet then overrides it, and a stream packet later overrides
  // both.
  color_ = {options.r(), options.g(), options.b()};
  if (cc->InputSidePackets().HasTag(kColorTag)) {
    color_ = cc->InputSidePackets().Get(kColorTag, 0).Get<ColorFloats>();
  }
  return absl::OkStatus();
}

void GlFlatColorCalculator::GlRelease() {
  if (program_) glDeleteProgram(program_);
  program_ = 0;
  // Both buffers are generated in one call, so checking the first stands for the pair.
  if (vbo_[0]) glDeleteBuffers(2, vbo_);
  vbo_[0] = vbo_[1] = 0;
}

absl::Status GlFlatColorCalculator::GlSetup() {
  absl::Status status = GlSetupObjects();
  if (!status.ok()) GlRelease();
  return status;
}

absl::Status GlFlatColorCalculator::GlSetupObjects() {
  const GLint attr_location[] = {kFlatColorAttribVertex,
                                 kFlatColorAttribTextureCoordinate};
  const GLchar* attr_name[] = {"position", "texture_coordinate"};
  GlhCreateProgram(kBasicVertexShader, kFlatColorFragmentShader, 2, attr_name,
                   attr_location, &program_);
  RET_CHECK(program_) << "Problem initializing the program.";
  color_uniform_ = glGetUniformLocation(program_, "color");
  // These are clip-space corners in triangle-strip order (bottom-left, bottom-right, top-left,
  // top-right), so four vertices cover the whole target. The texture coordinates map the same
  // corners to 0..1.
  static const GLfloat kVertices[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  static const GLfloat kTextureVertices[] = {0, 0, 1, 0, 0, 1, 1, 1};
  glGenBuffers(2, vbo_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_[0]);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kVertices), kVertices, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_[1]);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kTextureVertices), kTextureVertices,
               GL_STATIC_DRAW);
  // Unbinding keeps later GL code on this context from writing into the quad's buffers.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return GlhErrorStatus("setting up the flat colour program");
}

absl::Status GlFlatColorCalculator::Process(CalculatorContext* cc) {
  return helper_.RunInGlContext([this, cc]() -> absl::Status {
    // Setup happens here because GL calls only work inside RunInGlContext.
    if (!initialized_) {
      RETURN_IF_ERROR(GlSetup());
      initialized_ = true;
    }
    // An empty packet leaves the previous value. A timestamp with only a colour packet therefore
    // reuses the last video size, and one with only video reuses the last colour.
    if (cc->Inputs().HasTag(kFlatColorVideoTag) &&
        !cc->Inputs().Get(kFlatColorVideoTag, 0).IsEmpty()) {
      const GpuBuffer& video =
          cc->Inputs().Get(kFlatColorVideoTag, 0).Get<GpuBuffer>();
      width_ = video.width();
      height_ = video.height();
    }
    if (cc->Inputs().HasTag(kColorTag) &&
        !cc->Inputs().Get(kColorTag, 0).IsEmpty()) {
      color_ = cc->Inputs().Get(kColorTag, 0).Get<ColorFloats>();
    }
    GlTexture dst =
        helper_.CreateDestinationTexture(width_, height_, GpuBufferFormat::kBGRA32);
    // A texture the helper could not make has name 0, and drawing into it would have no target.
    if (dst.name() == 0) {
      return absl::InvalidArgumentError(
          "GlFlatColorCalculator: cannot make a frame of that size");
    }
    helper_.BindFramebuffer(dst);

    glUseProgram(program_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_[0]);
    glEnableVertexAttribArray(kFlatColorAttribVertex);
    // With a buffer bound, the null pointer means an offset of zero into that buffer rather than
    // client memory.
    glVertexAttribPointer(kFlatColorAttribVertex, 2, GL_FLOAT, GL_FALSE, 0,
                          nullptr);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_[1]);
    glEnableVertexAttribArray(kFlatColorAttribTextureCoordinate);
    glVertexAttribPointer(kFlatColorAttribTextureCoordinate, 2, GL_FLOAT,
                          GL_FALSE, 0, nullptr);
    glClear(GL_COLOR_BUFFER_BIT);
    // Uniform writes go to the program in use, so this has to follow glUseProgram.
    glUniform3f(color_uniform_, color_[0], color_[1], color_[2]);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(kFlatColorAttribTextureCoordinate);
    glDisableVertexAttribArray(kFlatColorAttribVertex);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glFlush();
    RETURN_IF_ERROR(GlhErrorStatus("drawing a flat colour frame"));

    // The frame is taken before the texture is released, and it is stamped with the input
    // timestamp to match the zero offset.
    std::unique_ptr<GpuBuffer> output = dst.GetFrame<GpuBuffer>();
    Output(cc).Add(output.release(), cc->InputTimestamp());
    dst.Release();
    return absl::OkStatus();
  });
}

GlFlatColorCalculator::~GlFlatColorCalculator() {
  // GL objects must be deleted with their context current. A failure here is ignored because a
  // destructor cannot report it.
  helper_
      .RunInGlContext([this]() -> absl::Status {
        GlRelease();
        return absl::OkStatus();
      })
      .IgnoreError();
}

}  // namespace kavemi
