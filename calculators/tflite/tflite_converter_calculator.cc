// "TfLiteConverterCalculator": one image frame or float matrix per
// timestamp becomes one TensorFlow Lite tensor record for the older
// inference node: float32 normalised like "TensorConverterCalculator", or
// with `use_quantized_tensors` the raw bytes of an 8-bit image as uint8.
//
// Each output packet owns its record's data, so a consumer may keep it
// past this node's next packet. The GPU road ("IMAGE_GPU" to "TENSORS_GPU")
// needs TensorFlow Lite's GL buffers, which this build does not have: such
// nodes are refused in the contract.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "calculators/tensor/tensor_converter_cpu.h"
#include "calculators/tflite/tflite_converter_calculator.pb.h"
#include "calculators/tflite/tflite_tensors_packet.h"
#include "compat/tflite/c_api.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_format.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/matrix.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

constexpr char kImageFrameTag[] = "IMAGE";
constexpr char kGpuBufferTag[] = "IMAGE_GPU";
constexpr char kMatrixTag[] = "MATRIX";
constexpr char kConverterTensorsTag[] = "TENSORS";
constexpr char kConverterTensorsGpuTag[] = "TENSORS_GPU";

using Options = ::kavemi::TfLiteConverterCalculatorOptions;

}  // namespace

class TfLiteConverterCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  absl::StatusOr<OwnedTfLiteTensor> ConvertImage(const ImageFrame& image);
  OwnedTfLiteTensor ConvertMatrix(const Matrix& matrix);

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
  RET_CHECK(cc->Outputs().HasTag(kConverterTensorsTag) ^
            cc->Outputs().HasTag(kConverterTensorsGpuTag));
  if (cc->Inputs().HasTag(kGpuBufferTag) ||
      cc->Outputs().HasTag(kConverterTensorsGpuTag)) {
    return absl::UnimplementedError(
        "TfLiteConverterCalculator: IMAGE_GPU and TENSORS_GPU need TensorFlow "
        "Lite's GL buffers, which this build does not have; use IMAGE or "
        "MATRIX and TENSORS");
  }
  if (cc->Inputs().HasTag(kImageFrameTag)) {
    cc->Inputs().Get(kImageFrameTag, 0).Set<ImageFrame>();
  }
  if (cc->Inputs().HasTag(kMatrixTag)) {
    cc->Inputs().Get(kMatrixTag, 0).Set<Matrix>();
  }
  cc->Outputs().Get(kConverterTensorsTag, 0).Set<std::vector<TfLiteTensor>>();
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
  return absl::OkStatus();
}

absl::Status TfLiteConverterCalculator::Process(CalculatorContext* cc) {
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
      .Get(kConverterTensorsTag, 0)
      .AddPacket(
          MakeTfLiteTensorsPacket(std::move(tensors), cc->InputTimestamp()));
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
