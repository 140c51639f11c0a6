// "TensorConverterCalculator": one image frame, GPU buffer or float matrix
// per timestamp becomes one float32 tensor, pixel values normalised into the
// configured range. The input must already have the model's size.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "calculators/tensor/tensor_converter_calculator.pb.h"
#include "calculators/tensor/tensor_converter_cpu.h"
#include "calculators/tensor/tensor_converter_gl31.h"
#include "calculators/tensor/tensor_converter_gpu.h"
#include "compat/log/log.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/matrix.h"
#include "framework/formats/tensor.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Tags of the three input kinds, of which exactly one may be used, and of the one required output.
constexpr char kImageFrameTag[] = "IMAGE";
constexpr char kGpuBufferTag[] = "IMAGE_GPU";
constexpr char kMatrixTag[] = "MATRIX";
constexpr char kTensorsTag[] = "TENSORS";

using Options = ::kavemi::TensorConverterCalculatorOptions;

// The four-channel formats are always accepted. The others are accepted only when max_num_channels
// is not 4. ProcessGpu calls this first with 3, which rejects formats outside the list, and then
// with the configured count. For example, kRGB24 passes with 3 but fails with 4.
bool IsAcceptedGpuFormat(GpuBufferFormat format, int max_num_channels) {
  switch (format) {
    case GpuBufferFormat::kBGRA32:
    case GpuBufferFormat::kRGBA32:
    case GpuBufferFormat::kRGBAFloat128:
    case GpuBufferFormat::kRGBAHalf64:
      return true;
    case GpuBufferFormat::kRGB24:
    case GpuBufferFormat::kGrayFloat32:
    case GpuBufferFormat::kGrayHalf16:
    case GpuBufferFormat::kOneComponent8:
      return max_num_channels != 4;
    default:
      return false;
  }
}

}  // namespace

// Open chooses the GPU path when IMAGE_GPU is connected and then loads the options. Process sends
// each timestamp to the CPU or GPU path. The GPU converter is built lazily inside the GL context
// and rebuilt when the frame changes. Close releases it in that context.
class TensorConverterCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;

 private:
  absl::Status LoadOptions(CalculatorContext* cc, bool use_gpu);
  absl::Status ProcessCpu(CalculatorContext* cc);
  absl::Status ProcessGpu(CalculatorContext* cc);

  bool use_gpu_ = false;
  // Set by GetOutputRange in LoadOptions and passed unchanged to both converters.
  std::optional<std::pair<float, float>> output_range_;
  bool flip_vertically_ = false;
  bool row_major_matrix_ = false;
  // Replaced in LoadOptions by the configured value.
  int max_num_channels_ = 3;
  GlCalculatorHelper gpu_helper_;
  std::unique_ptr<TensorConverterGpu> gpu_converter_;
  // What the GPU converter was built for.
  int gpu_width_ = 0;
  int gpu_height_ = 0;
  GpuBufferFormat gpu_format_ = GpuBufferFormat::kUnknown;
};
REGISTER_CALCULATOR(TensorConverterCalculator);

absl::Status TensorConverterCalculator::GetContract(CalculatorContract* cc) {
  // Counts the connected input tags. Zero tags, or two such as IMAGE with MATRIX, fail here,
  // before the graph runs.
  RET_CHECK(static_cast<int>(cc->Inputs().HasTag(kImageFrameTag)) +
                static_cast<int>(cc->Inputs().HasTag(kGpuBufferTag)) +
                static_cast<int>(cc->Inputs().HasTag(kMatrixTag)) ==
            1)
      << "Only one input tag of {IMAGE, IMAGE_GPU, MATRIX} may be specified";
  if (cc->Inputs().HasTag(kImageFrameTag)) {
    cc->Inputs().Get(kImageFrameTag, 0).Set<ImageFrame>();
  }
  if (cc->Inputs().HasTag(kMatrixTag)) {
    cc->Inputs().Get(kMatrixTag, 0).Set<Matrix>();
  }
  if (cc->Inputs().HasTag(kGpuBufferTag)) {
    cc->Inputs().Get(kGpuBufferTag, 0).Set<GpuBuffer>();
    // GL requirements are added only for GPU input, so CPU-only graphs need no GL service.
    RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(cc));
  }
  RET_CHECK(cc->Outputs().HasTag(kTensorsTag));
  cc->Outputs().Get(kTensorsTag, 0).Set<std::vector<Tensor>>();
  return absl::OkStatus();
}

absl::Status TensorConverterCalculator::Open(CalculatorContext* cc) {
  // Each output is sent at its input's timestamp, and the zero offset declares that to the
  // framework.
  cc->SetOffset(TimestampDiff(0));
  if (cc->Inputs().HasTag(kGpuBufferTag)) {
    use_gpu_ = true;
    RETURN_IF_ERROR(gpu_helper_.Open(cc));
  }
  // use_gpu_ is settled before the options are loaded, because gpu_origin is read only on the GPU
  // path.
  return LoadOptions(cc, use_gpu_);
}

absl::Status TensorConverterCalculator::LoadOptions(CalculatorContext* cc,
                                                    bool use_gpu) {
  const auto& options = cc->Options<Options>();
  ASSIGN_OR_RETURN(output_range_, GetOutputRange(options));
  if (options.has_flip_vertically() && options.has_gpu_origin()) {
    return absl::FailedPreconditionError(
        "Cannot specify both flip_vertically and gpu_origin options");
  }
  // With no gpu_origin, flip_vertically decides. With gpu_origin on CPU input, nothing flips. With
  // gpu_origin on GPU input, DEFAULT and CONVENTIONAL flip and TOP_LEFT does not.
  if (!options.has_gpu_origin()) {
    flip_vertically_ = options.flip_vertically();
  } else if (!use_gpu) {
    LOG(WARNING)
        << "Ignoring gpu_origin option since IMAGE_GPU input is not specified";
    flip_vertically_ = false;
  } else {
    switch (options.gpu_origin()) {
      case kavemi::GpuOrigin::DEFAULT:
      case kavemi::GpuOrigin::CONVENTIONAL:
        flip_vertically_ = true;
        break;
      case kavemi::GpuOrigin::TOP_LEFT:
        flip_vertically_ = false;
        break;
      default:
        return absl::InvalidArgumentError(absl::StrFormat(
            "Unhandled GPU origin %i", static_cast<int>(options.gpu_origin())));
    }
  }
  row_major_matrix_ = options.row_major_matrix();
  max_num_channels_ = options.max_num_channels();
  // Fails Open when the count is out of bounds; the tests expect such an error for 0, 2 and 5.
  return CheckMaxNumChannels(max_num_channels_);
}

absl::Status TensorConverterCalculator::Process(CalculatorContext* cc) {
  return use_gpu_ ? ProcessGpu(cc) : ProcessCpu(cc);
}

absl::Status TensorConverterCalculator::ProcessCpu(CalculatorContext* cc) {
  const bool image = cc->Inputs().HasTag(kImageFrameTag);
  const auto& input = cc->Inputs().Get(image ? kImageFrameTag : kMatrixTag, 0);
  // An empty packet yields no output at that timestamp, and Process still succeeds.
  if (input.IsEmpty()) return absl::OkStatus();
  absl::StatusOr<Tensor> tensor =
      image
          ? ConvertImageFrameToTensorOnCpu(input.Get<ImageFrame>(),
                                           output_range_, flip_vertically_,
                                           max_num_channels_)
          : ConvertMatrixToTensorOnCpu(input.Get<Matrix>(), row_major_matrix_);
  // A conversion error fails Process before anything is sent.
  RETURN_IF_ERROR(tensor.status());
  auto output = std::make_unique<std::vector<Tensor>>();
  output->push_back(std::move(*tensor));
  cc->Outputs().Get(kTensorsTag, 0).Add(output.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

absl::Status TensorConverterCalculator::ProcessGpu(CalculatorContext* cc) {
  // As on the CPU path, an empty packet yields no output.
  if (cc->Inputs().Get(kGpuBufferTag, 0).IsEmpty()) return absl::OkStatus();
  const GpuBuffer& input = cc->Inputs().Get(kGpuBufferTag, 0).Get<GpuBuffer>();
  auto output = std::make_unique<std::vector<Tensor>>();
  RETURN_IF_ERROR(gpu_helper_.RunInGlContext([&]() -> absl::Status {
    // A frame of another size or format gets its own shader rather than a
    // tensor of the first frame's shape.
    if (gpu_converter_ == nullptr || input.width() != gpu_width_ ||
        input.height() != gpu_height_ || input.format() != gpu_format_) {
      // The old converter is dropped before the checks. A refused frame then leaves no converter
      // built for other dimensions, and the next frame builds a new one.
      gpu_converter_.reset();
      const auto format = static_cast<uint32_t>(input.format());
      RET_CHECK(IsAcceptedGpuFormat(input.format(), /*max_num_channels=*/3))
          << "Unsupported GPU input format: " << format;
      RET_CHECK(IsAcceptedGpuFormat(input.format(), max_num_channels_))
          << "Num input channels is less than desired output, input format: "
          << format;
      // Alpha is kept only when 4 channels are wanted, and a single channel is produced only when
      // 1 is.
      ASSIGN_OR_RETURN(
          gpu_converter_,
          CreateTensorConverterGl31(gpu_helper_, input.width(), input.height(),
                                    output_range_,
                                    /*include_alpha=*/max_num_channels_ == 4,
                                    /*single_channel=*/max_num_channels_ == 1,
                                    flip_vertically_, max_num_channels_));
      // Recorded only after creation succeeds, so a failed creation is tried again on the next
      // frame.
      gpu_width_ = input.width();
      gpu_height_ = input.height();
      gpu_format_ = input.format();
    }
    output->push_back(gpu_converter_->Convert(input));
    // This status becomes the lambda's result. A failure reported here fails Process before the
    // tensor is sent.
    return kavemi::GlhErrorStatus("converting a GPU frame to a tensor");
  }));
  // The tensor is sent after the GL context is left.
  cc->Outputs().Get(kTensorsTag, 0).Add(output.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

absl::Status TensorConverterCalculator::Close(CalculatorContext* /*cc*/) {
  if (use_gpu_) {
    // Runs the reset in the GL context that built the converter.
    gpu_helper_.RunInGlContext([this] { gpu_converter_.reset(); });
  }
  return absl::OkStatus();
}

}  // namespace orvanta
