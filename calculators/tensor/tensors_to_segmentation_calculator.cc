// "TensorsToSegmentationCalculator": a segmentation model's output tensor
// becomes a mask image of the requested size ("OUTPUT_SIZE", else the
// tensor's), after an activation per element. Tensors whose data is on the
// GPU take the GL road, others the CPU road, per packet.

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "calculators/tensor/tensors_to_segmentation_calculator.pb.h"
#include "calculators/tensor/tensors_to_segmentation_converter.h"
#include "calculators/tensor/tensors_to_segmentation_converter_gl_buffer.h"
#include "calculators/tensor/tensors_to_segmentation_converter_opencv.h"
#include "calculators/tensor/tensors_to_segmentation_utils.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image.h"
#include "framework/formats/tensor.h"
#include "gpu/gl_calculator_helper.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

constexpr char kTensorsTag[] = "TENSORS";
constexpr char kOutputSizeTag[] = "OUTPUT_SIZE";
constexpr char kMaskTag[] = "MASK";

using Options = ::kavemi::TensorsToSegmentationCalculatorOptions;

// A tensor counts as being on the GPU when its validity bits include either a GL buffer copy or a
// GL texture copy. Which copy is used is left to the converter.
bool HasGpuCopy(const Tensor &tensor) {
  return (tensor.valid() &
          (Tensor::kGlBufferValid | Tensor::kGlTextureValid)) != 0;
}

}  // namespace

class TensorsToSegmentationCalculator : public CalculatorBase {
 public:
  // The contract requires a TENSORS input and a MASK output. OUTPUT_SIZE is optional and is typed
  // as a (width, height) pair. GPU use is requested as optional, so a graph without GL services
  // still accepts the node.
  static absl::Status GetContract(CalculatorContract *cc) {
    RET_CHECK(!cc->Inputs().GetTags().empty());
    RET_CHECK(!cc->Outputs().GetTags().empty());
    // A configuration without them is refused, not dereferenced.
    RET_CHECK(cc->Inputs().HasTag(kTensorsTag));
    RET_CHECK(cc->Outputs().HasTag(kMaskTag));
    cc->Inputs().Get(kTensorsTag, 0).Set<std::vector<Tensor>>();
    if (cc->Inputs().HasTag(kOutputSizeTag)) {
      cc->Inputs().Get(kOutputSizeTag, 0).Set<std::pair<int, int>>();
    }
    cc->Outputs().Get(kMaskTag, 0).Set<Image>();
    // CanUseGpu returns true as shown, so the GL contract is always added.
    if (tensors_to_segmentation_utils::CanUseGpu()) {
      RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(
          cc, /*request_gpu_as_optional=*/true));
    }
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext *cc) override {
    // The mask is sent at the input timestamp, which is why the output offset is declared as zero.
    cc->SetOffset(TimestampDiff(0));
    options_ = cc->Options<Options>();
    // Only two channels exist to pick from.
    if (options_.activation() == Options::SOFTMAX) {
      RET_CHECK(options_.output_layer_index() == 0 ||
                options_.output_layer_index() == 1)
          << "SOFTMAX keeps channel 0 or 1, not "
          << options_.output_layer_index();
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext *cc) override {
    // A timestamp with no tensors packet produces no mask and no error.
    if (cc->Inputs().Get(kTensorsTag, 0).IsEmpty()) return absl::OkStatus();
    const auto &input_tensors =
        cc->Inputs().Get(kTensorsTag, 0).Get<std::vector<Tensor>>();
    // The GPU road is chosen if any tensor in the vector has a GPU copy, not only the first. An
    // empty vector leaves the choice false until the check below rejects it.
    bool use_gpu = false;
    for (const Tensor &tensor : input_tensors) {
      use_gpu = use_gpu || HasGpuCopy(tensor);
    }
    RET_CHECK(!input_tensors.empty());
    RET_CHECK(input_tensors[0].element_type() == Tensor::ElementType::kFloat32);
    // Fails when the rank is neither 3 nor 4, or when a rank-4 shape has a batch other than 1.
    ASSIGN_OR_RETURN((auto [tensor_height, tensor_width, tensor_channels]),
                     tensors_to_segmentation_utils::GetHwcFromDims(
                         input_tensors[0].shape().dims));
    // SOFTMAX needs exactly 2 channels, while SIGMOID and NONE need exactly 1. For example, a
    // {1,144,256,2} tensor with SIGMOID fails the "tensor_channels == 1" check.
    if (options_.activation() == Options::SOFTMAX) {
      RET_CHECK(tensor_channels == 2);
    } else {
      RET_CHECK(tensor_channels == 1);
    }

    int output_width = tensor_width;
    int output_height = tensor_height;
    // Once OUTPUT_SIZE is connected, a missing packet is an error rather than a fallback to the
    // tensor size. For example, the pair (1280, 720) gives 1280 columns and 720 rows.
    if (cc->Inputs().HasTag(kOutputSizeTag)) {
      const auto &size_stream = cc->Inputs().Get(kOutputSizeTag, 0);
      if (size_stream.IsEmpty()) {
        return absl::InvalidArgumentError(
            "No OUTPUT_SIZE packet at the tensors' timestamp.");
      }
      const auto &size = size_stream.Get<std::pair<int, int>>();
      RET_CHECK(size.first > 0 && size.second > 0)
          << "OUTPUT_SIZE must be positive, got " << size.first << "x"
          << size.second;
      output_width = size.first;
      output_height = size.second;
    }

    // This is a reference to the member, so a newly created converter is stored in it and reused
    // for later packets. Because the road is picked per packet, both converters can exist at once.
    std::unique_ptr<TensorsToSegmentationConverter> &converter =
        use_gpu ? gpu_converter_ : cpu_converter_;
    if (converter == nullptr) {
      if (use_gpu) {
        // A failed creation leaves nothing: the next packet tries again.
        ASSIGN_OR_RETURN(converter, CreateGlBufferConverter(cc, options_));
      } else {
        ASSIGN_OR_RETURN(converter, CreateOpenCvConverter(options_));
      }
    }
    ASSIGN_OR_RETURN(
        std::unique_ptr<Image> mask,
        converter->Convert(input_tensors, output_width, output_height));
    // Ownership of the mask passes to the packet.
    cc->Outputs().Get(kMaskTag, 0).Add(mask.release(), cc->InputTimestamp());
    return absl::OkStatus();
  }

  absl::Status Close(CalculatorContext * /*cc*/) override {
    // The GL converter's destructor deletes its GL objects inside its own GL context.
    gpu_converter_.reset();
    cpu_converter_.reset();
    return absl::OkStatus();
  }

 private:
  // These options are copied in Open and handed to each converter when it is created.
  Options options_;
  std::unique_ptr<TensorsToSegmentationConverter> gpu_converter_;
  std::unique_ptr<TensorsToSegmentationConverter> cpu_converter_;
};
REGISTER_CALCULATOR(TensorsToSegmentationCalculator);

}  // namespace orvanta
