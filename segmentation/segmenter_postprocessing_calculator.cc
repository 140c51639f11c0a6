/*
 * A graph node that wraps the GL post-processor. UpdateContract requires exactly one of the two
 * tensor inputs, and MIX_CHANNEL whenever mix_ratio is positive. Open records which tensor input
 * is wired. Process skips timestamps without tensors, or with a wired but empty OUTPUT_SIZE. It
 * makes the post-processor on the first frame with input, checks the channel count against the
 * activation and sends the mask at the input timestamp.
 */
#include "segmentation/segmenter_postprocessing_calculator.h"

#include "gpu/gl_calculator_helper.h"
#include "segmentation/segmenter_post_processor_gl.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

using Options = SegmenterPostProcessingCalculatorOptions;

// The channel count the activation needs of a tensor of `dims`.
absl::Status CheckChannels(const std::vector<int>& dims,
                           Options::ActivationFn activation) {
  // SOFTMAX needs exactly 2 channels and SIGMOID exactly 1; any other activation accepts any count
  // here.
  RET_CHECK_EQ(dims.size(), 4u)
      << "The tensor must have 4 dimensions [batch, height, width, channels].";
  const int channels = dims[3];
  if (activation == Options::SOFTMAX) {
    RET_CHECK(channels == 2)
        << "SOFTMAX activation function only supports the tensor with 2 "
           "channels";
  } else if (activation == Options::SIGMOID) {
    RET_CHECK(channels == 1)
        << "SIGMOID activation function only supports the tensor with 1 "
           "channel";
  }
  return absl::OkStatus();
}

std::vector<int> Dims(const TfLiteTensor& tensor) {
  // Null dims give an empty vector, which then fails the 4-dimension check in CheckChannels
  // instead of being dereferenced.
  if (tensor.dims == nullptr) return {};
  return std::vector<int>(tensor.dims->data,
                          tensor.dims->data + tensor.dims->size);
}

}  // namespace

absl::Status SegmenterPostProcessing::UpdateContract(
    orvanta::CalculatorContract* cc) {
  const Options& options = cc->Options<Options>();
  RET_CHECK(kInputMixChannel(cc).IsConnected() || !(options.mix_ratio() > 0.0f))
      << "MIX_CHANNEL is required if mix_ratio is specified.";
  // The XOR holds only when exactly one of TENSORS_CPU and TENSORS is connected.
  RET_CHECK(kInputTensorsCpu(cc).IsConnected() ^
            kInputTensors(cc).IsConnected());
  return orvanta::GlCalculatorHelper::UpdateContract(cc);
}

absl::Status SegmenterPostProcessing::Open(orvanta::CalculatorContext* cc) {
  // Offset 0 tells the framework that each output carries its input's timestamp.
  cc->SetOffset(orvanta::TimestampDiff(0));
  options_ = cc->Options<Options>();
  use_framework_tensors_ = kInputTensors(cc).IsConnected();
  return absl::OkStatus();
}

absl::Status SegmenterPostProcessing::Process(orvanta::CalculatorContext* cc) {
  if (use_framework_tensors_ ? kInputTensors(cc).IsEmpty()
                             : kInputTensorsCpu(cc).IsEmpty()) {
    return absl::OkStatus();
  }
  // With a size stream wired, a frame without a size is dropped instead of processed at a default
  // size.
  if (kInputOutputSize(cc).IsConnected() && kInputOutputSize(cc).IsEmpty()) {
    return absl::OkStatus();
  }
  if (post_processor_ == nullptr) {
    ASSIGN_OR_RETURN(post_processor_, SegmenterPostProcessorGl::Create(cc));
  }
  const orvanta::GpuBuffer* mix = nullptr;
  // The mix pass runs only with a positive ratio and a packet present; otherwise the plain pass
  // runs even when the node has a mix stream.
  if (options_.mix_ratio() > 0.000001f && kInputMixChannel(cc).IsConnected() &&
      !kInputMixChannel(cc).IsEmpty()) {
    mix = &*kInputMixChannel(cc);
  }
  const std::pair<int, int>* size = nullptr;
  if (kInputOutputSize(cc).IsConnected()) size = &*kInputOutputSize(cc);

  std::unique_ptr<orvanta::GpuBuffer> mask;
  if (use_framework_tensors_) {
    const std::vector<orvanta::Tensor>& input_tensors = *kInputTensors(cc);
    RET_CHECK(input_tensors.size() == 1);
    RETURN_IF_ERROR(
        CheckChannels(input_tensors[0].shape().dims, options_.activation_fn()));
    ASSIGN_OR_RETURN(mask,
                     post_processor_->Process(input_tensors[0], mix, size));
  } else {
    const std::vector<TfLiteTensor>& input_tensors = *kInputTensorsCpu(cc);
    RET_CHECK(input_tensors.size() == 1);
    RETURN_IF_ERROR(
        CheckChannels(Dims(input_tensors[0]), options_.activation_fn()));
    ASSIGN_OR_RETURN(mask,
                     post_processor_->Process(input_tensors[0], mix, size));
  }
  kOutput(cc).Send(std::move(mask));
  return absl::OkStatus();
}

ORV_REGISTER_NODE(SegmenterPostProcessing);

}  // namespace kavemi::nubrix
