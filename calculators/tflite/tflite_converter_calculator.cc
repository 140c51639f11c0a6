// "TfLiteConverterCalculator": one image frame or float matrix per
// timestamp becomes one TensorFlow Lite tensor record for the older
// inference node: float32 normalised like "TensorConverterCalculator", or
// with `use_quantized_tensors` the raw bytes of an 8-bit image as uint8.
//
// Each output packet owns its record's data, so a consumer may keep it
// past this node's next packet. The GPU road ("IMAGE_GPU" to "TENSORS_GPU")
// writes a float32 shader-storage buffer with the tensor converter's compute
// shader and sends a copy of it, so every packet owns its own buffer.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/tensor/tensor_converter_cpu.h"
#include "calculators/tensor/tensor_converter_gl31.h"
#include "calculators/tflite/gl_buffers_packet.h"
#include "calculators/tflite/tflite_converter_calculator.pb.h"
#include "calculators/tflite/tflite_tensors_packet.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/gpu/gl/gl_buffer.h"
#include "compat/tflite/gpu/gl/gl_program.h"
#include "compat/tflite/gpu/gl/gl_shader.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_format.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/matrix.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_format.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using Options = ::kavemi::TfLiteConverterCalculatorOptions;

constexpr int kConverterWorkgroupSize = 8;  // the shader's local size

}  // namespace

class TfLiteConverterCalculator : public CalculatorBase {
 public:
  static constexpr char kImageFrameTag[] = "IMAGE";
  static constexpr char kGpuBufferTag[] = "IMAGE_GPU";
  static constexpr char kMatrixTag[] = "MATRIX";
  static constexpr char kTensorsTag[] = "TENSORS";
  static constexpr char kTensorsGpuTag[] = "TENSORS_GPU";

  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;

 private:
  // The GPU road's working buffer and program, for frames of one size and
  // format. Deleted with the GL context current.
  struct GPUData {
    int64_t elements = 1;
    tflite::gpu::gl::GlBuffer buffer;
    tflite::gpu::gl::GlShader shader;
    tflite::gpu::gl::GlProgram program;
    int width = 0;
    int height = 0;
    GpuBufferFormat format = GpuBufferFormat::kUnknown;
  };

  absl::StatusOr<OwnedTfLiteTensor> ConvertImage(const ImageFrame& image);
  OwnedTfLiteTensor ConvertMatrix(const Matrix& matrix);
  absl::Status ProcessGpu(CalculatorContext* cc);
  // Builds `gpu_data_` for frames like `input`; GL context current.
  absl::Status InitGpu(const GpuBuffer& input);

  bool use_gpu_ = false;
  GlCalculatorHelper gpu_helper_;
  std::unique_ptr<GPUData> gpu_data_;

  std::optional<std::pair<float, float>> output_range_;
  bool flip_vertically_ = false;
  bool row_major_matrix_ = false;
  bool use_quantized_tensors_ = false;
  int max_num_channels_ = 3;
};
REGISTER_CALCULATOR(TfLiteConverterCalculator);

absl::Status TfLiteConverterCalculator::GetContract(CalculatorContract* cc) {
  // One input: a node with all three would silently read only one.
  RET_CHECK(static_cast<int>(cc->Inputs().HasTag(kImageFrameTag)) +
                static_cast<int>(cc->Inputs().HasTag(kGpuBufferTag)) +
                static_cast<int>(cc->Inputs().HasTag(kMatrixTag)) ==
            1)
      << "Only one input tag of {IMAGE, IMAGE_GPU, MATRIX} may be specified";
  RET_CHECK(cc->Outputs().HasTag(kTensorsTag) ^
            cc->Outputs().HasTag(kTensorsGpuTag));
  if (cc->Inputs().HasTag(kImageFrameTag)) {
    cc->Inputs().Get(kImageFrameTag, 0).Set<ImageFrame>();
  }
  if (cc->Inputs().HasTag(kGpuBufferTag)) {
    cc->Inputs().Get(kGpuBufferTag, 0).Set<GpuBuffer>();
  }
  if (cc->Inputs().HasTag(kMatrixTag)) {
    cc->Inputs().Get(kMatrixTag, 0).Set<Matrix>();
  }
  if (cc->Outputs().HasTag(kTensorsTag)) {
    cc->Outputs().Get(kTensorsTag, 0).Set<std::vector<TfLiteTensor>>();
  }
  if (cc->Outputs().HasTag(kTensorsGpuTag)) {
    cc->Outputs().Get(kTensorsGpuTag, 0).Set<TfLiteGlBuffers>();
  }
  if (cc->Inputs().HasTag(kGpuBufferTag) ||
      cc->Outputs().HasTag(kTensorsGpuTag)) {
    RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(cc));
  }
  cc->SetInputStreamHandler("FixedSizeInputStreamHandler");
  return absl::OkStatus();
}

absl::Status TfLiteConverterCalculator::Open(CalculatorContext* cc) {
  cc->SetOffset(TimestampDiff(0));
  const auto& options = cc->Options<Options>();
  ASSIGN_OR_RETURN(output_range_, GetOutputRange(options));
  flip_vertically_ = options.flip_vertically();
  row_major_matrix_ = options.row_major_matrix();
  max_num_channels_ = options.max_num_channels();
  RETURN_IF_ERROR(CheckMaxNumChannels(max_num_channels_));
  use_quantized_tensors_ = options.use_quantized_tensors();
  use_gpu_ = cc->Inputs().HasTag(kGpuBufferTag) ||
             cc->Outputs().HasTag(kTensorsGpuTag);
  if (use_gpu_) {
    RET_CHECK(cc->Inputs().HasTag(kGpuBufferTag) &&
              cc->Outputs().HasTag(kTensorsGpuTag));
    use_quantized_tensors_ = false;
    RETURN_IF_ERROR(gpu_helper_.Open(cc));
  }
  return absl::OkStatus();
}

absl::Status TfLiteConverterCalculator::Close(CalculatorContext* /*cc*/) {
  // Does nothing on the CPU road, where the helper was never opened.
  gpu_helper_.RunInGlContext([this] { gpu_data_.reset(); });
  return absl::OkStatus();
}

absl::Status TfLiteConverterCalculator::Process(CalculatorContext* cc) {
  if (use_gpu_) return ProcessGpu(cc);
  std::vector<OwnedTfLiteTensor> tensors;
  if (cc->Inputs().HasTag(kImageFrameTag)) {
    const auto& input = cc->Inputs().Get(kImageFrameTag, 0);
    if (input.IsEmpty()) return absl::OkStatus();
    ASSIGN_OR_RETURN(OwnedTfLiteTensor tensor,
                     ConvertImage(input.Get<ImageFrame>()));
    tensors.push_back(std::move(tensor));
  } else {
    const auto& input = cc->Inputs().Get(kMatrixTag, 0);
    if (input.IsEmpty()) return absl::OkStatus();
    tensors.push_back(ConvertMatrix(input.Get<Matrix>()));
  }
  cc->Outputs()
      .Get(kTensorsTag, 0)
      .AddPacket(
          MakeTfLiteTensorsPacket(std::move(tensors), cc->InputTimestamp()));
  return absl::OkStatus();
}

absl::Status TfLiteConverterCalculator::ProcessGpu(CalculatorContext* cc) {
  const auto& input_stream = cc->Inputs().Get(kGpuBufferTag, 0);
  if (input_stream.IsEmpty()) return absl::OkStatus();
  const GpuBuffer& input = input_stream.Get<GpuBuffer>();
  auto output = std::make_unique<TfLiteGlBuffers>(1);
  RETURN_IF_ERROR(gpu_helper_.RunInGlContext([&]() -> absl::Status {
    // A frame of another size or format gets its own shader and buffer: the
    // first frame's would index it wrongly.
    if (gpu_data_ == nullptr || input.width() != gpu_data_->width ||
        input.height() != gpu_data_->height ||
        input.format() != gpu_data_->format) {
      RETURN_IF_ERROR(InitGpu(input));
    }
    GlTexture texture = gpu_helper_.CreateSourceTexture(input);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.name());
    absl::Status status = gpu_data_->buffer.BindToIndex(1);
    if (status.ok()) {
      status = gpu_data_->program.Dispatch(
          {static_cast<uint32_t>(
               (texture.width() + kConverterWorkgroupSize - 1) /
               kConverterWorkgroupSize),
           static_cast<uint32_t>(
               (texture.height() + kConverterWorkgroupSize - 1) /
               kConverterWorkgroupSize),
           1u});
    }
    // The copy below reads what the shader wrote.
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT |
                    GL_BUFFER_UPDATE_BARRIER_BIT);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    texture.Release();
    RETURN_IF_ERROR(status);
    // The working buffer is rewritten by the next frame: each packet gets a
    // copy of its own.
    RETURN_IF_ERROR(tflite::gpu::gl::CreateReadWriteShaderStorageBuffer<float>(
        static_cast<uint32_t>(gpu_data_->elements), &(*output)[0]));
    return tflite::gpu::gl::CopyBuffer(gpu_data_->buffer, (*output)[0]);
  }));
  cc->Outputs()
      .Get(kTensorsGpuTag, 0)
      .Add(output.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

absl::Status TfLiteConverterCalculator::InitGpu(const GpuBuffer& input) {
  gpu_data_.reset();
  const kavemi::ImageFormat::Format format =
      ImageFormatForGpuBufferFormat(input.format());
  RET_CHECK(format == kavemi::ImageFormat::SRGB ||
            format == kavemi::ImageFormat::SRGBA ||
            format == kavemi::ImageFormat::GRAY8)
      << "Unsupported GPU input format.";
  if (max_num_channels_ == 4) {
    RET_CHECK(format == kavemi::ImageFormat::SRGBA)
        << "Num input channels is less than desired output.";
  }
  // As many channels as the CPU road gives the same frame: a gray texture
  // has no green or blue to write.
  const int channels = std::min(ImageFrame::NumberOfChannelsForFormat(format),
                                max_num_channels_);
  auto data = std::make_unique<GPUData>();
  data->elements =
      static_cast<int64_t>(input.width()) * input.height() * channels;
  GLint64 max_block_size = 0;
  glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &max_block_size);
  if (data->elements * static_cast<int64_t>(sizeof(float)) > max_block_size) {
    return absl::InvalidArgumentError(absl::StrCat(
        "TfLiteConverterCalculator: a ", input.width(), "x", input.height(),
        " frame of ", channels, " channels needs ",
        data->elements * sizeof(float),
        " bytes, beyond the largest storage block of ", max_block_size));
  }
  RETURN_IF_ERROR(tflite::gpu::gl::CreateReadWriteShaderStorageBuffer<float>(
      static_cast<uint32_t>(data->elements), &data->buffer));
  RETURN_IF_ERROR(tflite::gpu::gl::GlShader::CompileShader(
      GL_COMPUTE_SHADER,
      TensorConverterGl31Source(input.width(), input.height(), output_range_,
                                /*include_alpha=*/channels == 4,
                                /*single_channel=*/channels == 1,
                                flip_vertically_, channels),
      &data->shader));
  RETURN_IF_ERROR(tflite::gpu::gl::GlProgram::CreateWithShader(data->shader,
                                                               &data->program));
  data->width = input.width();
  data->height = input.height();
  data->format = input.format();
  gpu_data_ = std::move(data);
  return absl::OkStatus();
}

absl::StatusOr<OwnedTfLiteTensor> TfLiteConverterCalculator::ConvertImage(
    const ImageFrame& image) {
  // Checked on every frame: a later frame must not change the tensor type.
  const kavemi::ImageFormat::Format format = image.Format();
  RET_CHECK(format == kavemi::ImageFormat::SRGB ||
            format == kavemi::ImageFormat::SRGBA ||
            format == kavemi::ImageFormat::GRAY8 ||
            format == kavemi::ImageFormat::VEC32F1)
      << "Unsupported CPU input format.";
  const int channels = std::min(image.NumberOfChannels(), max_num_channels_);
  OwnedTfLiteTensor tensor;
  tensor.dims = {image.Height(), image.Width(), channels};
  const size_t values =
      static_cast<size_t>(image.Height()) * image.Width() * channels;
  if (use_quantized_tensors_) {
    RET_CHECK(format != kavemi::ImageFormat::VEC32F1)
        << "Only 8-bit input images are supported for quantization.";
    tensor.type = kTfLiteUInt8;
    tensor.params = {1.0f, 0};
    tensor.data.resize(values);
    // Raw bytes, top row first: quantized tensors are never flipped.
    const int pixel_size = image.NumberOfChannels();
    char* out = tensor.data.data();
    for (int y = 0; y < image.Height(); ++y) {
      const uint8_t* row = image.PixelData() + y * image.WidthStep();
      for (int x = 0; x < image.Width(); ++x) {
        out = std::copy_n(row + x * pixel_size, channels, out);
      }
    }
    return tensor;
  }
  tensor.type = kTfLiteFloat32;
  tensor.data.resize(values * sizeof(float));
  float* buffer = reinterpret_cast<float*>(tensor.data.data());
  // Without a range the value is v * (1/255 as a float), which is what
  // the (0, 1) range gives: one fused multiply-add with addend 0.
  switch (image.ByteDepth()) {
    case 1:
      RETURN_IF_ERROR(NormalizeUInt8Image(
          image, flip_vertically_, output_range_, max_num_channels_, buffer));
      break;
    case 4:
      RETURN_IF_ERROR(NormalizeFloatImage(
          image, flip_vertically_, output_range_, max_num_channels_, buffer));
      break;
    default:
      return absl::InternalError(
          "Only byte-based (8 bit) and float (32 bit) images supported.");
  }
  return tensor;
}

OwnedTfLiteTensor TfLiteConverterCalculator::ConvertMatrix(
    const Matrix& matrix) {
  OwnedTfLiteTensor tensor;
  tensor.type = kTfLiteFloat32;
  tensor.dims = {static_cast<int>(matrix.rows()),
                 static_cast<int>(matrix.cols()), 1};
  tensor.data.resize(matrix.size() * sizeof(float));
  CopyMatrixToTensor(matrix, row_major_matrix_,
                     reinterpret_cast<float*>(tensor.data.data()))
      .IgnoreError();  // cannot fail
  return tensor;
}

}  // namespace orvanta
