/*
 * Downsamples GPU video frames by a uniform factor or to a fixed output size, in two render passes
 * inside the GL context. Open merges the node options with an optional serialized side packet and,
 * for a factor, builds the Lanczos kernels. The first Process call runs InitializeForFirstFrame,
 * which derives the missing size or factor from that frame, builds any kernels still needed and
 * compiles the shader programs. With a kernel, the first pass filters vertically into a src_width
 * x dst_height texture and the second pass filters horizontally into the output. Without one,
 * bilinear sampling goes to twice the output size and then halves it. The kernels, sizes and
 * program handles are shared by these steps and stay fixed after the first frame.
 */
#include "gpu/gl_antialiasing_downsample_calculator.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/string_view.h"
#include "compat/log/log.h"
#include "framework/calculator_base.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gpu/gl_antialiasing_downsample_calculator.pb.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace kavemi {

using ::orvanta::GlTexture;
using ::orvanta::GpuBuffer;

namespace {

constexpr char kDownsampleVideoTag[] = "VIDEO";
// Optional side packet holding a serialized CalculatorOptions whose downsample extension is merged
// over the node options in Open.
constexpr char kOptionsProtoStringTag[] = "OPTIONS_PROTO_STRING";
constexpr char kSamplerDeclaration[] = "uniform sampler2D";

// The names and locations arrays below are paired by index, so entry i names the attribute bound
// at location i.
enum { kDownsampleAttribVertex = 0, kDownsampleAttribTextureCoordinate = 1 };
const GLchar* const kDownsampleAttributeNames[] = {"position",
                                                   "texture_coordinate"};
const GLint kDownsampleAttributeLocations[] = {
    kDownsampleAttribVertex, kDownsampleAttribTextureCoordinate};

// `count` lines made from `line_template`, with every "#" replaced by
// first_index + i. With `weights`, line i is replaced by `skip` (no line at
// all when `skip` is empty) when |weights[i]| < 1e-5.
std::string LoopString(absl::string_view line_template, unsigned count,
                       unsigned first_index, const float* weights,
                       absl::string_view skip) {
  std::string result;
  for (unsigned i = 0; i < count; ++i) {
    // A skipped tap still emits `skip`, so that the running offset in the unrolled loop keeps
    // advancing past it.
    if (weights != nullptr && std::fabs(weights[i]) < 1e-5f) {
      if (!skip.empty()) absl::StrAppend(&result, skip, "\n");
      continue;
    }
    // For example, the template "c# = d * #.0;" with count 2 and first_index 1 gives "c1 = d *
    // 1.0;" and "c2 = d * 2.0;", because every "#" is replaced.
    absl::StrAppend(&result,
                    absl::StrReplaceAll(line_template,
                                        {{"#", absl::StrCat(first_index + i)}}),
                    "\n");
  }
  return result;
}

// The Lanczos sinc: sin(pi u) / (pi u), 1 near 0.
float Sinc(float u) {
  // Guards the 0/0 at u = 0, where the limit is 1.
  if (std::fabs(u) < 1e-5f) return 1.0f;
  // The product is taken in double so that pi keeps its precision before narrowing to float.
  const float x = static_cast<float>(static_cast<double>(u) * M_PI);
  return std::sin(x) / x;
}

struct ShaderSources {
  std::string vertex;
  std::string fragment;
};

// The programs of a half kernel of n + 1 weights; see the class comment for
// the tap layout: coordinate 0 is the centre, 1 .. n lie on the positive
// side and n + 1 .. 2n on the negative side.
ShaderSources KernelShaderSources(unsigned n, const float* kernel,
                                  bool interpolate, bool unroll) {
  // N is the length of the kernel uniform and M the number of sample coordinates; for n = 6 these
  // are 7 and 13.
  const std::string N = absl::StrCat(n + 1);
  const std::string M = absl::StrCat(2 * n + 1);
  const std::string n_text = absl::StrCat(n);
  // The weights of taps 1 .. n, indexed from 0, used only to drop zero taps from unrolled code.
  const float* side_weights = kernel + 1;
  ShaderSources sources;
  // Without interpolation, the basic vertex shader is used and the fragment shader steps `offset`
  // by delta itself, sampling both sides of the centre at each step.
  if (!interpolate) {
    sources.vertex = kBasicVertexShader;
    sources.fragment = absl::StrCat(
        kKavemiFragmentShaderPreamble,
        "\n      DEFAULT_PRECISION(mediump, float)\n"
        "      in mediump vec2 sample_coordinate;  // texture coordinate "
        "(0..1)\n\n      uniform float kernel[",
        N, "];\n", kSamplerDeclaration,
        " video_frame;\n      uniform vec2 delta;\n      void main() {\n"
        "        vec2 offset = delta;\n"
        "        vec4 outColor = kernel[0] * texture2D(video_frame, "
        "sample_coordinate);\n",
        unroll
            ? LoopString("\n        outColor += kernel[#] * "
                         "texture2D(video_frame, sample_coordinate + offset);"
                         "\n        outColor += kernel[#] * "
                         "texture2D(video_frame, sample_coordinate - offset);"
                         "\n        offset += delta;\n",
                         n, 1, side_weights, "offset += delta;")
            : absl::StrCat(
                  "\n        for (int i = 1; i < ", N,
                  "; i++) {\n          outColor += kernel[i] * "
                  "texture2D(video_frame, sample_coordinate + offset);\n"
                  "          outColor += kernel[i] * texture2D(video_frame, "
                  "sample_coordinate - offset);\n"
                  "          offset += delta;\n        }\n"),
        "\n        gl_FragColor = outColor;\n      }\n");
    return sources;
  }

  // Unrolled coordinates are separate varyings sample_coords0 .. sample_coords2n; otherwise they
  // form one array read from [0].
  const char* const first_coord = unroll ? "0" : "[0]";
  // The fragment shader only reads precomputed coordinates. Taps n + 1 .. 2n reuse kernel[1 .. n]
  // through "# - n", so kernel[i] weights both coordinate i and coordinate i + n.
  sources.fragment = absl::StrCat(
      kKavemiFragmentShaderPreamble,
      "\n    DEFAULT_PRECISION(mediump, float)\n",
      unroll ? LoopString("    in mediump vec2 sample_coords#;", 2 * n + 1, 0,
                          nullptr, "")
             : absl::StrCat("    in mediump vec2 sample_coords[", M, "];\n"),
      "\n    uniform float kernel[", N, "];\n", kSamplerDeclaration,
      " video_frame;\n    void main() {\n"
      "      vec4 outColor = kernel[0] * texture2D(video_frame, sample_coords",
      first_coord, ");\n",
      unroll
          ? absl::StrCat(
                LoopString("      outColor += kernel[#] * "
                           "texture2D(video_frame, sample_coords#);",
                           n, 1, side_weights, ""),
                LoopString(absl::StrCat("      outColor += kernel[# - ", n_text,
                                        "] * texture2D(video_frame, "
                                        "sample_coords#);"),
                           n, n + 1, side_weights, ""))
          : absl::StrCat(
                "\n      for (int i = 1; i < ", N,
                "; i++) {\n        outColor += kernel[i] * "
                "texture2D(video_frame, sample_coords[i]);\n"
                "        outColor += kernel[i] * texture2D(video_frame, "
                "sample_coords[i+",
                n_text, "]);\n      }\n"),
      "\n      gl_FragColor = outColor;\n    }\n  ");
  // Every coordinate is written, whatever its weight, because the fragment shader declares all 2n
  // + 1 inputs. For # in n + 1 .. 2n the offset is minus (# - n) texels.
  sources.vertex = absl::StrCat(
      kKavemiVertexShaderPreamble,
      "\n    // clip-space vertex position (-1 to 1)\n    in vec4 position;\n"
      "    // texture-space texture coordinate (0 to 1)\n"
      "    in mediump vec4 texture_coordinate;\n\n"
      "    // pixel delta in texture coords for this pass\n"
      "    uniform vec2 delta;\n\n"
      "    // unused...  just unifying the uniforms passed for now\n"
      "    uniform int kernel_size;\n\n"
      "    // output interpolated sample coordinates for taps\n",
      unroll ? LoopString("    out mediump vec2 sample_coords#;", 2 * n + 1, 0,
                          nullptr, "")
             : absl::StrCat("    out mediump vec2 sample_coords[", M, "];\n"),
      "\n    void main() {\n      gl_Position = position;\n\n"
      "      sample_coords",
      first_coord, "= texture_coordinate.xy;\n",
      unroll
          ? absl::StrCat(
                LoopString("      sample_coords# = texture_coordinate.xy + "
                           "delta * #.0;",
                           n, 1, nullptr, ""),
                LoopString(absl::StrCat("      sample_coords# = "
                                        "texture_coordinate.xy - delta * (#.0 "
                                        "- ",
                                        n_text, ".0);"),
                           n, n + 1, nullptr, ""))
          : absl::StrCat("\n      for (int i = 1; i < ", N,
                         "; i++) {\n        sample_coords[i] = "
                         "texture_coordinate.xy + delta * float(i);\n"
                         "        sample_coords[i+",
                         n_text,
                         "] = texture_coordinate.xy - delta * float(i);\n"
                         "      }\n"),
      "\n    }\n");
  return sources;
}

// Clamp-to-edge and linear minification on the texture bound to `target`.
void SetSamplingParameters(GLenum target) {
  // Clamping makes taps past the border repeat the edge pixel instead of wrapping to the far side.
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Linear minification lets the no-kernel path average neighbouring pixels when it halves the
  // doubled frame.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
}

}  // namespace

// Deletes the three programs inside the GL context, where GL calls can run; a handle of 0 was
// never created.
GlAntialiasingDownsampleCalculator::~GlAntialiasingDownsampleCalculator() {
  helper_.RunInGlContext([this] {
    for (FilterProgramVars* vars :
         {&horizontal_vars_, &vertical_vars_, &simple_vars_}) {
      if (vars->program != 0) glDeleteProgram(vars->program);
      vars->program = 0;
    }
  });
}

// The side packets the GL helper needs are declared first; the options string is accepted only
// when the graph supplies it.
absl::Status GlAntialiasingDownsampleCalculator::FillExpectations(
    const CalculatorOptions& /*options*/, orvanta::PacketTypeSet* inputs,
    orvanta::PacketTypeSet* outputs,
    orvanta::PacketTypeSet* input_side_packets) {
  RETURN_IF_ERROR(
      orvanta::GlCalculatorHelper::SetupInputSidePackets(input_side_packets));
  // Exactly one input stream and one output stream, both at index 0 of the VIDEO tag.
  inputs->Get(kDownsampleVideoTag, 0).Set<GpuBuffer>();
  outputs->Get(kDownsampleVideoTag, 0).Set<GpuBuffer>();
  if (input_side_packets->HasTag(kOptionsProtoStringTag)) {
    input_side_packets->Get(kOptionsProtoStringTag, 0).Set<std::string>();
  }
  return absl::OkStatus();
}

absl::Status GlAntialiasingDownsampleCalculator::Open() {
  // An offset of 0 gives each output packet the timestamp of its input.
  SetOffset(orvanta::TimestampDiff(0));
  RETURN_IF_ERROR(helper_.Open(InputSidePackets()));

  CalculatorOptions merged_options = Options();
  if (InputSidePackets().HasTag(kOptionsProtoStringTag)) {
    const std::string& gl_antialiasing_downsample_calculator_options_str =
        InputSidePackets().Get(kOptionsProtoStringTag, 0).Get<std::string>();
    // The side packet is parsed into its own CalculatorOptions and then merged over the node
    // options, so fields set there replace the node's. A string that fails to parse makes Open
    // fail.
    CalculatorOptions side_input_options;
    // clang-format off
    RET_CHECK(side_input_options
        .MutableExtension(GlAntialiasingDownsampleCalculatorOptions::ext)
        ->ParseFromString(
            gl_antialiasing_downsample_calculator_options_str));
    // clang-format on
    merged_options.MergeFrom(side_input_options);
  }
  const GlAntialiasingDownsampleCalculatorOptions& options =
      merged_options.GetExtension(
          GlAntialiasingDownsampleCalculatorOptions::ext);

  // Unset fields leave the members at their current values.
  if (options.has_vertex_texcoord_interpolation()) {
    vertex_texcoord_interpolation_ = options.vertex_texcoord_interpolation();
  }
  if (options.has_unroll_loops()) unroll_loops_ = options.unroll_loops();
  kernel_type_ = options.kernel_type();

  // A fixed output size takes precedence. The factors and kernels then depend on the frame, so
  // they are built in InitializeForFirstFrame.
  if (options.has_output_width() && options.has_output_height()) {
    // Sizes beyond any frame are refused at the first frame; the cap only
    // keeps the conversion defined.
    constexpr float kSizeCap = 1 << 30;
    const float width = options.output_width();
    const float height = options.output_height();
    // Written as negations so that NaN, which fails every comparison, is refused too.
    if (!(width >= 1.0f) || !(height >= 1.0f)) {
      return absl::InvalidArgumentError(
          absl::StrCat("Output width and height must be at least 1; got ",
                       width, " x ", height, "."));
    }
    // Truncates, so 640.9 becomes 640.
    dst_width_ = static_cast<int>(std::min(width, kSizeCap));
    dst_height_ = static_cast<int>(std::min(height, kSizeCap));
    if (options.has_uniform_downsample_factor()) {
      LOG(ERROR) << "output_size and uniform_downsample_factor should not be "
                    "used simultaneously; dropping uniform_downsample_factor";
    }
    return absl::OkStatus();
  }

  // Without an output size, one factor applies to both axes; NaN and values at or below zero are
  // refused.
  const float factor = options.uniform_downsample_factor();
  if (!(factor > 0.0f)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The downsample factor must be positive; got ", factor, "."));
  }
  horizontal_factor_ = vertical_factor_ = factor;
  // For factor 2, each kernel gets ceil(2 * 3) + 1 = 7 weights.
  if (kernel_type_ != GlAntialiasingDownsampleCalculatorOptions::NONE) {
    ASSIGN_OR_RETURN(kernel_x_, CreateLanczosKernel(factor, &kernel_x_size_),
                     _ << "Error preparing uniform Lanczos kernels.");
    ASSIGN_OR_RETURN(kernel_y_, CreateLanczosKernel(factor, &kernel_y_size_),
                     _ << "Error preparing uniform Lanczos kernels.");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<float[]>>
GlAntialiasingDownsampleCalculator::CreateLanczosKernel(float scale,
                                                        unsigned* size) {
  // NaN also fails this negated test.
  if (!(scale > 0.0f)) {
    return absl::InvalidArgumentError(
        absl::StrCat("The kernel scale must be positive; got ", scale, "."));
  }
  // Checked as a float first: a huge scale must not overflow the int.
  const float radius = std::ceil(scale * 3.0f);
  // The negated test also refuses NaN and infinity.
  if (!(radius < static_cast<float>(kMaxKernelSize))) {
    return absl::InvalidArgumentError(
        absl::StrCat("Kernel too large.  Was ", radius + 1,
                     " but should not exceed ", kMaxKernelSize));
  }
  // Because scale > 0, r is at least 1, so the division below never divides by zero.
  const int r = static_cast<int>(radius);
  auto kernel = std::make_unique<float[]>(r + 1);
  float sum = 0.0f;
  for (int i = 0; i <= r; ++i) {
    // Weight i sits at t = 3i / r on the Lanczos-3 window, so the last weight, at t = 3, is 0; for
    // r = 6, t steps by 0.5.
    const float t = static_cast<float>(i) * 3.0f / static_cast<float>(r);
    const float weight = std::fabs(t) >= 3.0f ? 0.0f : Sinc(t) * Sinc(t / 3.0f);
    kernel[i] = weight;
    // Each side weight is applied twice, at +i and at -i.
    sum += 2.0f * weight;
  }
  // The centre tap is counted once.
  const float norm = sum - kernel[0];
  // Afterwards kernel[0] + 2 * (kernel[1] + ... + kernel[r]) = 1, so a flat colour passes through
  // unchanged.
  for (int i = 0; i <= r; ++i) kernel[i] /= norm;
  *size = static_cast<unsigned>(r + 1);
  return kernel;
}

absl::Status GlAntialiasingDownsampleCalculator::InitializeForFirstFrame(
    int src_width, int src_height) {
  const bool with_kernel =
      kernel_type_ != GlAntialiasingDownsampleCalculatorOptions::NONE;
  // Results go into locals and reach the members only after every step below has succeeded. A
  // failing frame therefore leaves the calculator uninitialized, and the next frame tries again.
  int dst_width = dst_width_;
  int dst_height = dst_height_;
  float horizontal_factor = horizontal_factor_;
  float vertical_factor = vertical_factor_;
  std::unique_ptr<float[]> kernel_x, kernel_y;
  unsigned kernel_x_size = kernel_x_size_, kernel_y_size = kernel_y_size_;
  // When an output size was set in Open, both of these are nonzero; otherwise both are zero.
  if (dst_width != 0 || dst_height != 0) {
    RET_CHECK(dst_width <= src_width && dst_height <= src_height)
        << "Output width and height must be smaller than input dimensions.";
    // The factors follow the frame: 1920 x 1080 down to 640 x 360 gives 3 on each axis, and
    // kernels of ceil(9) + 1 = 10 weights.
    horizontal_factor = static_cast<float>(src_width) / dst_width;
    vertical_factor = static_cast<float>(src_height) / dst_height;
    if (with_kernel) {
      ASSIGN_OR_RETURN(kernel_x,
                       CreateLanczosKernel(horizontal_factor, &kernel_x_size),
                       _ << "Error preparing Lanczos kernels.");
      ASSIGN_OR_RETURN(kernel_y,
                       CreateLanczosKernel(vertical_factor, &kernel_y_size),
                       _ << "Error preparing Lanczos kernels.");
    }
  } else {
    // Truncates, so 641 / 2 gives 320.
    dst_width = static_cast<int>(src_width / horizontal_factor);
    dst_height = static_cast<int>(src_height / vertical_factor);
    // A factor below 1 would enlarge; a frame smaller than the factor
    // would vanish.
    RET_CHECK(dst_width <= src_width && dst_height <= src_height)
        << "Output width and height must be smaller than input dimensions.";
    RET_CHECK(dst_width >= 1 && dst_height >= 1)
        << "A " << src_width << "x" << src_height << " frame downsampled by "
        << horizontal_factor << " leaves no pixel.";
  }

  if (with_kernel) {
    // Prefers kernels just built for an output size, else the ones Open built for a factor.
    const float* x = kernel_x ? kernel_x.get() : kernel_x_.get();
    const float* y = kernel_y ? kernel_y.get() : kernel_y_.get();
    RET_CHECK(x != nullptr && y != nullptr)
        << "Error preparing Lanczos kernels.";
    // Each program takes n = size - 1 side taps beside the centre weight.
    RETURN_IF_ERROR(GlKernelSetup(kernel_x_size - 1, &horizontal_vars_, x));
    RETURN_IF_ERROR(GlKernelSetup(kernel_y_size - 1, &vertical_vars_, y));
  } else {
    RETURN_IF_ERROR(GlSimpleSetup());
  }

  dst_width_ = dst_width;
  dst_height_ = dst_height;
  horizontal_factor_ = horizontal_factor;
  vertical_factor_ = vertical_factor;
  if (kernel_x) {
    kernel_x_ = std::move(kernel_x);
    kernel_x_size_ = kernel_x_size;
  }
  if (kernel_y) {
    kernel_y_ = std::move(kernel_y);
    kernel_y_size_ = kernel_y_size;
  }
  initialized_ = true;
  return absl::OkStatus();
}

absl::Status GlAntialiasingDownsampleCalculator::Process() {
  // All GL work, including the first-frame setup, runs inside the helper's GL context.
  return helper_.RunInGlContext([this]() -> absl::Status {
    const GpuBuffer& input =
        Inputs().Get(kDownsampleVideoTag, 0).Get<GpuBuffer>();
    const int src_width = input.width();
    const int src_height = input.height();
    // Sizes and programs come from the first frame only; later frames reuse them whatever their
    // size.
    if (!initialized_) {
      RETURN_IF_ERROR(InitializeForFirstFrame(src_width, src_height));
    }
    GlTexture src = helper_.CreateSourceTexture(input);
    const bool with_kernel =
        kernel_type_ != GlAntialiasingDownsampleCalculatorOptions::NONE;

    // First pass: vertical with a kernel, else bilinear to twice the size.
    GlTexture pass1 = with_kernel ? helper_.CreateDestinationTexture(
                                        src_width, dst_height_,
                                        orvanta::GpuBufferFormat::kBGRA32)
                                  : helper_.CreateDestinationTexture(
                                        2 * dst_width_, 2 * dst_height_,
                                        orvanta::GpuBufferFormat::kBGRA32);
    helper_.BindFramebuffer(pass1);
    // Unit 1 matches the video_frame sampler that GlBindSimple and GlBindKernel set. The second
    // pass binds to the same unit because the active unit is never changed.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(src.target(), src.name());
    // The source texture's own wrap and filter settings are saved here. They are put back after
    // the draw, before any error return, so the input's texture leaves as it came.
    GLint wrap_s = 0, wrap_t = 0, min_filter = 0;
    glGetTexParameteriv(src.target(), GL_TEXTURE_WRAP_S, &wrap_s);
    glGetTexParameteriv(src.target(), GL_TEXTURE_WRAP_T, &wrap_t);
    glGetTexParameteriv(src.target(), GL_TEXTURE_MIN_FILTER, &min_filter);
    SetSamplingParameters(src.target());
    absl::Status bound = absl::OkStatus();
    if (with_kernel) {
      // Vertical first: delta is one source texel in y, and the target is already dst_height_ rows
      // tall.
      bound = GlBindKernel(src, /*horizontal=*/false);
    } else {
      GlBindSimple(simple_vars_);
    }
    // Four vertices draw the full-screen quad as a triangle strip; nothing is drawn when binding
    // failed.
    if (bound.ok()) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glTexParameteri(src.target(), GL_TEXTURE_WRAP_S, wrap_s);
    glTexParameteri(src.target(), GL_TEXTURE_WRAP_T, wrap_t);
    glTexParameteri(src.target(), GL_TEXTURE_MIN_FILTER, min_filter);
    glBindTexture(src.target(), 0);
    RETURN_IF_ERROR(bound);

    // Second pass: horizontal with a kernel, else bilinear halving.
    GlTexture dst = helper_.CreateDestinationTexture(
        dst_width_, dst_height_, orvanta::GpuBufferFormat::kBGRA32);
    // The second pass reads the first pass's texture, which is src_width wide, so one texel in x
    // is 1 / src_width.
    helper_.BindFramebuffer(dst);
    glBindTexture(pass1.target(), pass1.name());
    SetSamplingParameters(pass1.target());
    // Without a kernel, `bound` is still OK from the first pass and the simple program is still in
    // use, so the doubled frame is drawn at the output size, halving it.
    if (with_kernel) bound = GlBindKernel(pass1, /*horizontal=*/true);
    if (bound.ok()) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindTexture(pass1.target(), 0);
    // The attribute arrays point into client memory; disabling them keeps later draws in the
    // shared context from reading them.
    glDisableVertexAttribArray(kDownsampleAttribVertex);
    glDisableVertexAttribArray(kDownsampleAttribTextureCoordinate);
    glFlush();
    RETURN_IF_ERROR(bound);
    RETURN_IF_ERROR(GlhErrorStatus("downsampling a frame"));

    // The frame behind dst goes out at the input's timestamp, and the packet takes ownership of
    // it.
    std::unique_ptr<GpuBuffer> output = dst.GetFrame<GpuBuffer>();
    Outputs()
        .Get(kDownsampleVideoTag, 0)
        .Add(output.release(), InputTimestamp());
    return absl::OkStatus();
  });
}

absl::Status GlAntialiasingDownsampleCalculator::GlSimpleSetup() {
  GLuint program = 0;
  // Binds position and texture_coordinate to locations 0 and 1; a zero handle means the program
  // could not be built.
  GlhCreateProgram(kBasicVertexShader, kBasicTexturedFragmentShader, 2,
                   kDownsampleAttributeNames, kDownsampleAttributeLocations,
                   &program);
  RET_CHECK(program) << "Problem initializing simple program.";
  simple_vars_.program = program;
  // The sampler's location; GlBindSimple points it at texture unit 1.
  simple_vars_.video_frame = glGetUniformLocation(program, "video_frame");
  return absl::OkStatus();
}

absl::Status GlAntialiasingDownsampleCalculator::GlKernelSetup(
    unsigned n, FilterProgramVars* vars, const float* kernel) {
  // The sources depend on both options, so the same n can yield four different programs.
  const ShaderSources sources = KernelShaderSources(
      n, kernel, vertex_texcoord_interpolation_, unroll_loops_);
  GLuint program = 0;
  GlhCreateProgram(sources.vertex.c_str(), sources.fragment.c_str(), 2,
                   kDownsampleAttributeNames, kDownsampleAttributeLocations,
                   &program);
  RET_CHECK(program) << "Problem initializing the program.";
  // An earlier program for this direction is deleted only after the new one is built, so a failure
  // keeps the old one.
  if (vars->program != 0) glDeleteProgram(vars->program);
  vars->program = program;
  vars->video_frame = glGetUniformLocation(program, "video_frame");
  vars->kernel = glGetUniformLocation(program, "kernel");
  // In the interpolating programs delta is read only by the vertex shader.
  vars->delta = glGetUniformLocation(program, "delta");
  return absl::OkStatus();
}

void GlAntialiasingDownsampleCalculator::GlBindAttributes() {
  // The vertices come from client memory: no buffer or vertex array of
  // another user of the context may stay bound.
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  // Two floats per vertex for the square's corners and their texture coordinates, read from client
  // memory at each draw.
  glVertexAttribPointer(kDownsampleAttribVertex, 2, GL_FLOAT, GL_FALSE, 0,
                        kBasicSquareVertices);
  glEnableVertexAttribArray(kDownsampleAttribVertex);
  glVertexAttribPointer(kDownsampleAttribTextureCoordinate, 2, GL_FLOAT,
                        GL_FALSE, 0, kBasicTextureVertices);
  glEnableVertexAttribArray(kDownsampleAttribTextureCoordinate);
}

void GlAntialiasingDownsampleCalculator::GlBindSimple(
    const FilterProgramVars& vars) {
  glUseProgram(vars.program);
  GlBindAttributes();
  // Sampler on texture unit 1, where Process binds the frame.
  glUniform1i(vars.video_frame, 1);
}

absl::Status GlAntialiasingDownsampleCalculator::GlBindKernel(
    const GlTexture& texture, bool horizontal) {
  // The horizontal pass uses kernel_x_ and the vertical pass kernel_y_, each with its own program.
  const FilterProgramVars& vars =
      horizontal ? horizontal_vars_ : vertical_vars_;
  const float* kernel = horizontal ? kernel_x_.get() : kernel_y_.get();
  const unsigned size = horizontal ? kernel_x_size_ : kernel_y_size_;
  // Checked before any GL state changes, so a failure draws nothing and Process still restores the
  // source texture.
  RET_CHECK(vars.program != 0 && kernel != nullptr && texture.width() > 0 &&
            texture.height() > 0);
  glUseProgram(vars.program);
  GlBindAttributes();
  glUniform1i(vars.video_frame, 1);
  // Uploads all size weights, which is exactly the n + 1 length of the shader's kernel array.
  glUniform1fv(vars.kernel, static_cast<GLsizei>(size), kernel);
  // delta is one texel of the texture being read, along the pass's axis: 1 / 1920 for a 1920-wide
  // texture.
  if (horizontal) {
    glUniform2f(vars.delta, 1.0f / texture.width(), 0.0f);
  } else {
    glUniform2f(vars.delta, 0.0f, 1.0f / texture.height());
  }
  return absl::OkStatus();
}

// Makes the calculator available to graphs under its class name.
REGISTER_CALCULATOR(GlAntialiasingDownsampleCalculator);

}  // namespace kavemi
