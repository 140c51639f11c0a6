// "ImageToTensorCalculator": one image per timestamp becomes a model input
// tensor {1, height, width, channels}: a region of interest (the whole image
// or a "NORM_RECT"), optionally letterboxed to the tensor's aspect ratio,
// resampled and mapped into the configured value range. GPU images take the
// GL compute road, CPU images the OpenCV road, per packet.

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "calculators/tensor/image_to_tensor_converter.h"
#include "calculators/tensor/image_to_tensor_converter_gl_buffer.h"
#include "calculators/tensor/image_to_tensor_converter_opencv.h"
#include "calculators/tensor/image_to_tensor_utils.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/rect.pb.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_service.h"
#include "opencv2/imgproc.hpp"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {

// Each packet is handled within Process. Converters are created lazily and then kept for the
// node's life.
class ImageToTensorCalculator : public Node {
 public:
  // Exactly one of IMAGE and IMAGE_GPU may be connected; UpdateContract enforces this.
  static constexpr Input<OneOf<Image, ImageFrame>>::Optional kIn{"IMAGE"};
  static constexpr Input<GpuBuffer>::Optional kInGpu{"IMAGE_GPU"};
  // When connected, a timestamp without a rect, or with a 0x0 rect, produces no output on any
  // stream.
  static constexpr Input<NormalizedRect>::Optional kInNormRect{"NORM_RECT"};
  static constexpr Output<std::vector<Tensor>> kOutTensors{"TENSORS"};
  // Sent for every converted image. For a 640x480 image into a 256x256 tensor with
  // keep_aspect_ratio, elements 1 and 3 are each 0.125.
  static constexpr Output<std::array<float, 4>>::Optional kOutLetterboxPadding{
      "LETTERBOX_PADDING"};
  static constexpr Output<std::array<float, 16>>::Optional kOutMatrix{"MATRIX"};
  ORV_NODE_INTERFACE(ImageToTensorCalculator, kIn, kInGpu, kInNormRect,
                     kOutTensors, kOutLetterboxPadding, kOutMatrix);

  // Both services are optional, so the node runs without a GPU and without a memory manager.
  static absl::Status UpdateContract(CalculatorContract *cc) {
    RETURN_IF_ERROR(ValidateOptionOutputDims(
        cc->Options<kavemi::ImageToTensorCalculatorOptions>()));
    // The XOR fails both when neither input and when both inputs are connected.
    RET_CHECK(kIn(cc).IsConnected() ^ kInGpu(cc).IsConnected())
        << "One and only one of IMAGE and IMAGE_GPU input is expected.";
    cc->UseService(kGpuService).Optional();
    cc->UseService(kMemoryManagerService).Optional();
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext *cc) override {
    if (cc->Service(kMemoryManagerService).IsAvailable()) {
      memory_manager_ = &cc->Service(kMemoryManagerService).GetObject();
    }
    options_ = cc->Options<kavemi::ImageToTensorCalculatorOptions>();
    // The tensor parameters are derived once here and stay fixed for later packets and converters.
    params_ = GetOutputTensorParams(options_);
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext *cc) override {
    if ((kIn(cc).IsConnected() && kIn(cc).IsEmpty()) ||
        (kInGpu(cc).IsConnected() && kInGpu(cc).IsEmpty())) {
      return absl::OkStatus();
    }
    std::optional<NormalizedRect> norm_rect;
    if (kInNormRect(cc).IsConnected()) {
      if (kInNormRect(cc).IsEmpty()) return absl::OkStatus();
      norm_rect = *kInNormRect(cc);
      // A 0x0 rectangle stands for "no region".
      if (norm_rect->width() == 0 && norm_rect->height() == 0) {
        return absl::OkStatus();
      }
    }

    // The image comes from whichever of the two inputs is connected.
    ASSIGN_OR_RETURN(std::shared_ptr<const Image> image,
                     kIn(cc).IsConnected() ? GetInputImage(kIn(cc))
                                           : GetInputImage(kInGpu(cc)));
    // With no rect, the roi covers the whole image.
    RotatedRect roi = GetRoi(image->width(), image->height(), norm_rect);
    // Without sizes in the options, the tensor takes the image's size; a 6x4 image gives dims {1,
    // 4, 6, c}.
    const int tensor_width = params_.output_width.value_or(image->width());
    const int tensor_height = params_.output_height.value_or(image->height());
    // The parentheses keep the comma inside std::array<float, 4> from splitting the macro
    // arguments. With keep_aspect_ratio, PadRoi may widen the roi to the tensor's aspect ratio.
    ASSIGN_OR_RETURN((std::array<float, 4> padding),
                     PadRoi(tensor_width, tensor_height,
                            options_.keep_aspect_ratio(), &roi));
    // Padding is sent before conversion, so it goes out even if conversion later fails.
    kOutLetterboxPadding(cc).Send(padding);
    if (kOutMatrix(cc).IsConnected()) {
      std::array<float, 16> matrix;
      // The matrix is built from the roi as padded above.
      GetRotatedSubRectToRectTransformMatrix(
          roi, image->width(), image->height(),
          /*flip_horizontally=*/false, &matrix);
      kOutMatrix(cc).Send(matrix);
    }

    // The road is chosen per packet, so a node fed both kinds of image holds both converters.
    const bool uses_gpu = image->UsesGpu();
    // Must precede the dereference below, since it is what makes the chosen converter non-null.
    RETURN_IF_ERROR(InitConverterIfNecessary(cc, uses_gpu));
    // The channel count follows the image: SRGBA and SRGB give 3, GRAY8 gives 1.
    Tensor tensor(
        GetOutputTensorType(uses_gpu, params_),
        {1, tensor_height, tensor_width, GetNumOutputChannels(*image)},
        memory_manager_);
    ImageToTensorConverter &converter =
        uses_gpu ? *gpu_converter_ : *cpu_converter_;
    // Offset 0 because the batch holds a single image.
    RETURN_IF_ERROR(converter.Convert(*image, roi, params_.range_min,
                                      params_.range_max,
                                      /*tensor_buffer_offset=*/0, tensor));
    auto tensors = std::make_unique<std::vector<Tensor>>();
    tensors->push_back(std::move(tensor));
    kOutTensors(cc).Send(std::move(tensors));
    return absl::OkStatus();
  }

 private:
  // On the GPU road, non-float output is refused on every call, even after a converter exists. The
  // GPU origin flag is true for any origin other than TOP_LEFT.
  absl::Status InitConverterIfNecessary(CalculatorContext *cc, bool uses_gpu) {
    const BorderMode border_mode = GetBorderMode(options_.border_mode());
    if (uses_gpu) {
      if (!params_.is_float_output) {
        return absl::UnimplementedError(
            "ImageToTensorConverter for the input GPU image currently doesn't "
            "support quantization.");
      }
      if (gpu_converter_ == nullptr) {
        ASSIGN_OR_RETURN(
            gpu_converter_,
            CreateImageToGlBufferTensorConverter(
                cc, options_.gpu_origin() != kavemi::GpuOrigin::TOP_LEFT,
                border_mode));
      }
    } else if (cpu_converter_ == nullptr) {
      // The CPU converter fixes the element type and bilinear interpolation when it is created.
      ASSIGN_OR_RETURN(
          cpu_converter_,
          CreateOpenCvConverter(
              cc, border_mode, GetOutputTensorType(/*uses_gpu=*/false, params_),
              cv::INTER_LINEAR));
    }
    return absl::OkStatus();
  }

  // Stays null until the first GPU image arrives.
  std::unique_ptr<ImageToTensorConverter> gpu_converter_;
  std::unique_ptr<ImageToTensorConverter> cpu_converter_;
  kavemi::ImageToTensorCalculatorOptions options_;
  OutputTensorParams params_;
  // Stays null when the service is unavailable and is passed to every output Tensor.
  MemoryManager *memory_manager_ = nullptr;
};

ORV_REGISTER_NODE(ImageToTensorCalculator);

}  // namespace api2
}  // namespace orvanta
