/*
 * Turns a segmentation model's float output tensor into a one-channel mask texture on the GPU.
 * Create opens the GL helper and, inside its GL context, compiles three programs: plain
 * post-processing, post-processing with a mix, and a copy that serves as the resize. Each Process
 * call checks the tensor's shape and size on the caller's thread, then inside the context either
 * samples the tensor's existing GL texture or uploads its CPU floats into a kept texture. It
 * renders the activation (and mix) into a new texture of the tensor's size, and runs a second pass
 * only when the wanted size differs. Texture unit 1 always carries the tensor or resize source and
 * unit 2 the mix mask, matching the sampler uniforms fixed once at setup.
 */
#include "segmentation/segmenter_post_processor_gl.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "gpu/gl_context.h"
#include "gpu/gl_pixel_transfer.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::GlTexture;
using ::orvanta::GpuBuffer;
using ::orvanta::GpuBufferFormat;
using Options = SegmenterPostProcessingCalculatorOptions;

constexpr char kPostProcessingBody[] = R"(
DEFAULT_PRECISION(mediump, float)
in vec2 sample_coordinate;
uniform sampler2D tensor;
#ifdef MIX_ALPHA
uniform sampler2D channel_to_mix;
uniform float mix_ratio;
#endif  // MIX_ALPHA

void main() {
#ifdef FLIP_CHANNELS_VERTICALLY
  vec2 coordinate = vec2(sample_coordinate.x, 1.0 - sample_coordinate.y);
#else
  vec2 coordinate = sample_coordinate;
#endif  // FLIP_CHANNELS_VERTICALLY
  vec4 pred = texture(tensor, coordinate);
  float p0 = pred.r;
#ifdef ACTIVATION_NONE
  float value = p0;
#endif  // ACTIVATION_NONE
#ifdef ACTIVATION_SIGMOID
  float value = 1.0 / (exp(-p0) + 1.0);
#endif  // ACTIVATION_SIGMOID
#ifdef ACTIVATION_SOFTMAX
#ifdef LUMINANCE_ALPHA_CHANNELS
  float p1 = pred.a;
#else
  float p1 = pred.g;
#endif  // LUMINANCE_ALPHA_CHANNELS
  // The probability of the second class.
  float value = 1.0 / (exp(p0 - p1) + 1.0);
#endif  // ACTIVATION_SOFTMAX
#ifdef MIX_ALPHA
  // A polynomial in (value - 0.5)^2 close to the squared binary entropy of
  // value in bits: 1 at 0.5, 0 at 0 and 1.
  float t = value - 0.5;
  float q = t * t;
  float uncertainty = 1.0 - min(1.0, q * (5.68842 + q * (-0.748699 +
      q * (-57.8051 + q * (291.309 + q * -624.717)))));
  float mix_value = texture(channel_to_mix, sample_coordinate).r;
  value = value + (mix_value - value) * uncertainty * mix_ratio;
#endif  // MIX_ALPHA
  fragColor = vec4(value, 0.0, 0.0, 0.0);
}
)";

// Maps the activation option to the define that keeps one of the three activation blocks of the
// shader.
const char* ActivationDefine(int activation) {
  switch (activation) {
    case Options::NONE:
      return "#define ACTIVATION_NONE;\n";
    case Options::SIGMOID:
      return "#define ACTIVATION_SIGMOID;\n";
    case Options::SOFTMAX:
      return "#define ACTIVATION_SOFTMAX;\n";
    default:
      return "";
  }
}

// Links the basic vertex shader with `fragment_source`, binding position to attribute 0 and
// texture_coordinate to 1, the same locations given to CreateBasicGlRenderer(0, 1). A zero handle
// becomes an internal error carrying `failure`.
absl::StatusOr<GLuint> CreateProgram(const std::string& fragment_source,
                                     const char* failure) {
  const GLchar* attribute_names[] = {"position", "texture_coordinate"};
  const GLint attribute_locations[] = {0, 1};
  GLuint program = 0;
  kavemi::GlhCreateProgram(kavemi::kBasicVertexShader, fragment_source.c_str(),
                           2, attribute_names, attribute_locations, &program);
  RET_CHECK(program) << failure;
  return program;
}

// glUniform1i writes to the program currently in use, so callers select `program` with
// glUseProgram first.
void SetSampler(GLuint program, const char* name, int unit) {
  glUniform1i(glGetUniformLocation(program, name), unit);
}

// The unit is made active before binding so the texture lands on that unit; units must match the
// sampler values set at setup.
void BindTexture(int unit, GLuint texture) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
}

// Guards both the tensor's size and the requested output size, so a zero or negative dimension
// fails before any texture is created.
absl::Status CheckSize(int width, int height) {
  RET_CHECK(width > 0 && height > 0)
      << "The mask size must be positive, got " << width << "x" << height;
  return absl::OkStatus();
}

}  // namespace

// The constructor is private so every instance passes through Initialize; if that fails the error
// is returned and the partly built processor is destroyed.
absl::StatusOr<std::unique_ptr<SegmenterPostProcessorGl>>
SegmenterPostProcessorGl::Create(orvanta::CalculatorContext* cc) {
  std::unique_ptr<SegmenterPostProcessorGl> processor(
      new SegmenterPostProcessorGl());
  RETURN_IF_ERROR(processor->Initialize(cc));
  return processor;
}

// GL objects must be released in the context that made them, so the cleanup runs there. It is
// skipped when Open never succeeded, since then there is no context to run in.
SegmenterPostProcessorGl::~SegmenterPostProcessorGl() {
  if (!helper_opened_) return;
  helper_.RunInGlContext([this] {
    for (GLuint* program : {&program_post_processing_and_mix_,
                            &program_post_processing_, &program_resize_}) {
      if (*program != 0) glDeleteProgram(*program);
      *program = 0;
    }
    renderer_.reset();
    upload_texture_ = GlTexture();
  });
}

absl::Status SegmenterPostProcessorGl::Initialize(
    orvanta::CalculatorContext* cc) {
  // Copied before the GL work because the shader defines below are built from these options.
  options_ = cc->Options<Options>();
  RETURN_IF_ERROR(helper_.Open(cc));
  helper_opened_ = true;
  return helper_.RunInGlContext(
      [this]() -> absl::Status { return InitializeInGlContext(); });
}

absl::Status SegmenterPostProcessorGl::InitializeInGlContext() {
  std::shared_ptr<orvanta::GlContext> context =
      orvanta::GlContext::GetCurrent();
  RET_CHECK(context != nullptr);
  // GLES 2 changes three things: float textures need the extension, two-channel uploads are read
  // through alpha, and Run writes masks to BGRA instead of half floats.
  is_gles2_ = context->GetGlVersion() == orvanta::GlVersion::kGLES2;
  if (is_gles2_) {
    RET_CHECK(context->HasGlExtension("OES_texture_float"))
        << "OES_texture_float extension is required for GLES 2.0.";
  }

  // Preamble and output declaration come first, then the defines, then the body, so every #ifdef
  // in the body sees its define.
  const std::string head =
      absl::StrCat(kavemi::kKavemiFragmentShaderPreamble,
                   kKavemiFragmentFragColorOutputDeclaration);
  const std::string defines = absl::StrCat(
      options_.flip_tensors_vertically() ? "#define FLIP_CHANNELS_VERTICALLY;\n"
                                         : "",
      ActivationDefine(options_.activation_fn()),
      is_gles2_ ? "#define LUMINANCE_ALPHA_CHANNELS;\n" : "");
  ASSIGN_OR_RETURN(
      program_post_processing_,
      CreateProgram(absl::StrCat(head, defines, kPostProcessingBody),
                    "Problem initializing post processing program."));
  ASSIGN_OR_RETURN(
      program_post_processing_and_mix_,
      CreateProgram(absl::StrCat(head, "#define MIX_ALPHA;\n", defines,
                                 kPostProcessingBody),
                    "Problem initializing post processing and mix program."));
  ASSIGN_OR_RETURN(program_resize_,
                   CreateProgram(absl::StrCat(head, kCopyTextureFragmentBody),
                                 "Problem initializing resize program."));
  // The renderer uses attribute locations 0 and 1, the same ones each program was linked with.
  ASSIGN_OR_RETURN(renderer_, CreateBasicGlRenderer(0, 1));

  // Sampler units and mix_ratio are set once here and not again, so mix_ratio stays fixed for the
  // processor's life; the passes below bind to these same units.
  glUseProgram(program_post_processing_);
  SetSampler(program_post_processing_, "tensor", 1);
  glUseProgram(program_post_processing_and_mix_);
  SetSampler(program_post_processing_and_mix_, "tensor", 1);
  SetSampler(program_post_processing_and_mix_, "channel_to_mix", 2);
  glUniform1f(
      glGetUniformLocation(program_post_processing_and_mix_, "mix_ratio"),
      options_.mix_ratio());
  glUseProgram(program_resize_);
  SetSampler(program_resize_, "src_texture", 1);
  glUseProgram(0);
  // Any GL error raised during setup comes back as a status.
  return kavemi::GlhErrorStatus("setting up the post-processing programs");
}

absl::StatusOr<std::unique_ptr<GpuBuffer>> SegmenterPostProcessorGl::Process(
    const TfLiteTensor& tensor, const GpuBuffer* mix,
    const std::pair<int, int>* output_size) {
  // Reads NHWC dims. Example: dims [1, 257, 257, 2] give height 257, width 257, channels 2, and
  // require at least 257 * 257 * 2 * 4 = 528,392 bytes.
  RET_CHECK(tensor.type == kTfLiteFloat32 && tensor.data.f != nullptr)
      << "The tensor must hold 32-bit floats.";
  RET_CHECK(tensor.dims != nullptr && tensor.dims->size == 4)
      << "The tensor must have 4 dimensions [batch, height, width, channels].";
  const int height = tensor.dims->data[1];
  const int width = tensor.dims->data[2];
  const int channels = tensor.dims->data[3];
  RETURN_IF_ERROR(CheckSize(width, height));
  RET_CHECK_GE(tensor.bytes,
               static_cast<size_t>(width) * height * channels * sizeof(float));
  std::unique_ptr<GpuBuffer> result;
  // `result` is captured by reference and filled inside the context; an error from Run passes out
  // through RunInGlContext.
  RETURN_IF_ERROR(helper_.RunInGlContext([&]() -> absl::Status {
    ASSIGN_OR_RETURN(
        result, Run(tensor.data.f, width, height, channels, mix, output_size));
    return absl::OkStatus();
  }));
  return result;
}

absl::StatusOr<std::unique_ptr<GpuBuffer>> SegmenterPostProcessorGl::Process(
    const orvanta::Tensor& tensor, const GpuBuffer* mix,
    const std::pair<int, int>* output_size) {
  // Only type, rank, size and byte count are checked here; the channel count is checked by Run on
  // the CPU branch, and the texture branch passes none.
  RET_CHECK(tensor.element_type() == orvanta::Tensor::ElementType::kFloat32)
      << "The tensor must hold 32-bit floats.";
  const std::vector<int>& dims = tensor.shape().dims;
  RET_CHECK_EQ(dims.size(), 4u)
      << "The tensor must have 4 dimensions [batch, height, width, channels].";
  const int height = dims[1];
  const int width = dims[2];
  RETURN_IF_ERROR(CheckSize(width, height));
  // As on the TFLite road: the tensor holds at least one image's floats (a
  // batch of 0 holds none).
  RET_CHECK(dims[3] >= 0 &&
            tensor.bytes() >= static_cast<size_t>(width) * height * dims[3] *
                                  sizeof(float))
      << "The tensor of shape [" << dims[0] << ", " << height << ", "
      << width << ", " << dims[3] << "] holds " << tensor.bytes()
      << " bytes, less than one image.";
  std::unique_ptr<GpuBuffer> result;
  RETURN_IF_ERROR(helper_.RunInGlContext([&]() -> absl::Status {
    // A tensor whose GL texture is already valid is sampled in place; otherwise its CPU view is
    // uploaded by the other Run.
    if (tensor.valid() & orvanta::Tensor::kGlTextureValid) {
      // Sampled where it is, without a copy through CPU memory.
      ASSIGN_OR_RETURN(auto view,
                       tensor.GetOpenGlTexture2dReadView({"Input tensor", 0}));
      ASSIGN_OR_RETURN(result,
                       Run(view.name(), width, height, mix, output_size));
    } else {
      ASSIGN_OR_RETURN(auto view, tensor.GetCpuReadView({"Input tensor", 0}));
      ASSIGN_OR_RETURN(result, Run(view.buffer<float>(), width, height, dims[3],
                                   mix, output_size));
    }
    return absl::OkStatus();
  }));
  return result;
}

absl::StatusOr<std::unique_ptr<GpuBuffer>> SegmenterPostProcessorGl::Run(
    const float* data, int width, int height, int channels,
    const GpuBuffer* mix, const std::pair<int, int>* output_size) {
  // One channel uploads as gray float, two as RG float; a 257x257x2 tensor becomes a kRGFloat32
  // texture.
  RET_CHECK(channels == 1 || channels == 2)
      << "Tensor with 1 or 2 channels is supported only";
  const GpuBufferFormat format = channels == 1 ? GpuBufferFormat::kGrayFloat32
                                               : GpuBufferFormat::kRGFloat32;
  // A change of channel count changes the format too.
  if (upload_width_ != width || upload_height_ != height ||
      upload_channels_ != channels) {
    // Reallocated only when width, height or channel count change; frames of the same shape
    // overwrite the kept texture's contents.
    upload_texture_ = helper_.CreateDestinationTexture(width, height, format);
    RET_CHECK(upload_texture_.name() != 0)
        << "Cannot create the tensor texture";
    upload_width_ = width;
    upload_height_ = height;
    upload_channels_ = channels;
  }
  // The format and type passed to glTexSubImage2D follow the buffer format and GL version, so the
  // upload matches how the texture was created.
  const orvanta::GlTextureInfo& info = orvanta::GlTextureInfoForGpuBufferFormat(
      format, 0,
      is_gles2_ ? orvanta::GlVersion::kGLES2 : orvanta::GlVersion::kGLES3);
  glBindTexture(GL_TEXTURE_2D, upload_texture_.name());
  // Each element is a 4-byte float, so every row is a multiple of 4 bytes and alignment 4 fits the
  // tightly packed tensor.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  orvanta::DeclareGlUpload(data, width, height, info.gl_format, info.gl_type,
                           4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, info.gl_format,
                  info.gl_type, data);
  glBindTexture(GL_TEXTURE_2D, 0);
  // Upload errors are reported before any pass samples the texture.
  RETURN_IF_ERROR(kavemi::GlhErrorStatus("uploading the tensor"));
  return Run(upload_texture_.name(), width, height, mix, output_size);
}

absl::StatusOr<std::unique_ptr<GpuBuffer>> SegmenterPostProcessorGl::Run(
    GLuint tensor_texture, int width, int height, const GpuBuffer* mix,
    const std::pair<int, int>* output_size) {
  // The first pass always has the tensor's size; on GLES 2 the value sits in the first component
  // of a BGRA texture.
  const GpuBufferFormat format =
      is_gles2_ ? GpuBufferFormat::kBGRA32 : GpuBufferFormat::kGrayHalf16;
  GlTexture destination =
      helper_.CreateDestinationTexture(width, height, format);
  if (mix != nullptr) {
    // The mix buffer is wrapped as a source texture for this frame only.
    GlTexture mix_texture = helper_.CreateSourceTexture(*mix);
    RETURN_IF_ERROR(
        RunPostProcessingAndMix(tensor_texture, mix_texture, destination));
  } else {
    RETURN_IF_ERROR(RunPostProcessing(tensor_texture, destination));
  }

  // An explicit output_size wins over the options, and the option width and height apply
  // independently. Example: tensor 257x257 with only output_width 512 set gives 512x257.
  int output_width = width;
  int output_height = height;
  if (output_size != nullptr) {
    output_width = output_size->first;
    output_height = output_size->second;
  } else {
    if (options_.has_output_width()) output_width = options_.output_width();
    if (options_.has_output_height()) output_height = options_.output_height();
  }
  RETURN_IF_ERROR(CheckSize(output_width, output_height));
  // Equal size returns the first pass's texture; otherwise a second pass draws it across a new
  // texture of the output size.
  if (output_width == width && output_height == height) {
    return destination.GetFrame<GpuBuffer>();
  }
  GlTexture resized =
      helper_.CreateDestinationTexture(output_width, output_height, format);
  RETURN_IF_ERROR(Resize(destination, resized));
  return resized.GetFrame<GpuBuffer>();
}

absl::Status SegmenterPostProcessorGl::RunPostProcessing(
    GLuint tensor_texture, const GlTexture& destination) {
  // Each pass binds its destination as the framebuffer, binds inputs to the units fixed at setup,
  // draws, then unbinds those units.
  helper_.BindFramebuffer(destination);
  BindTexture(1, tensor_texture);
  RETURN_IF_ERROR(renderer_->Render(program_post_processing_));
  BindTexture(1, 0);
  return kavemi::GlhErrorStatus("post-processing the tensor");
}

absl::Status SegmenterPostProcessorGl::RunPostProcessingAndMix(
    GLuint tensor_texture, const GlTexture& mix, const GlTexture& destination) {
  helper_.BindFramebuffer(destination);
  BindTexture(1, tensor_texture);
  // The mix mask goes on unit 2, where channel_to_mix was pointed at setup.
  BindTexture(2, mix.name());
  RETURN_IF_ERROR(renderer_->Render(program_post_processing_and_mix_));
  BindTexture(2, 0);
  BindTexture(1, 0);
  return kavemi::GlhErrorStatus("post-processing and mixing the tensor");
}

absl::Status SegmenterPostProcessorGl::Resize(const GlTexture& source,
                                              const GlTexture& destination) {
  helper_.BindFramebuffer(destination);
  // The source goes on unit 1, where src_texture was pointed at setup.
  BindTexture(1, source.name());
  RETURN_IF_ERROR(renderer_->Render(program_resize_));
  BindTexture(1, 0);
  return kavemi::GlhErrorStatus("resizing the mask");
}

}  // namespace kavemi::nubrix
