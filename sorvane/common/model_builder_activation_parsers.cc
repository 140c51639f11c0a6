// Activation, quantization, softmax, resize and transposed-convolution
// parsers, and the custom unpooling and resampler operators.

#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_data.h"
#include "sorvane/common/model_builder_helper.h"
#include "sorvane/common/model_builder_layout_parsers.h"
#include "sorvane/common/model_builder_parsers.h"
#include "sorvane/common/object_reader.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// The custom operators' options: raw records of 32-bit fields, read only
// when all `fields` are there.
absl::Status ReadCustomFields(const TfLiteNode* tflite_node, int fields,
                              int32_t* out) {
  // Null options, or fewer than fields × 4 bytes, are refused before anything is copied. The
  // transposed convolution needs 12 bytes and unpooling needs 20. Bytes past the last field are
  // ignored.
  if (tflite_node->custom_initial_data == nullptr ||
      tflite_node->custom_initial_data_size <
          static_cast<int>(fields * sizeof(int32_t))) {
    return absl::InvalidArgumentError(
        absl::StrCat("Custom options are missing or shorter than ",
                     fields * sizeof(int32_t), " bytes."));
  }
  // The bytes are copied rather than read in place, so the option blob need not be aligned for
  // int32_t.
  std::memcpy(out, tflite_node->custom_initial_data, fields * sizeof(int32_t));
  return absl::OkStatus();
}

// Zero and negative strides are refused. Both transposed-convolution parsers call this right after
// reading the stride and before deriving padding from it.
absl::Status CheckStrides(const HW& stride) {
  if (stride.h < 1 || stride.w < 1) {
    return absl::InvalidArgumentError("Strides must be at least 1.");
  }
  return absl::OkStatus();
}

// Zero padding on every side, used whenever the padding option is not SAME.
Padding2D NoPadding() {
  Padding2D padding;
  padding.prepended = HW(0, 0);
  padding.appended = HW(0, 0);
  return padding;
}

// The node and its wiring come wholly from AddUnaryNode, and no attributes are set.
class HardSwishOperationParser : public CheckedParser {
 public:
  HardSwishOperationParser() : CheckedParser(0) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node;
    return AddUnaryNode(OperationType::HARD_SWISH, graph, reader, &node);
  }
};

// One parser class serves several ReLU-style operators. They differ only in the clip bounds given
// at construction and in whether the node carries a slope.
class ReLUOperationParser : public TFLiteOperationParser {
 public:
  ReLUOperationParser(int clip_min, int clip_max)
      : clip_min_(clip_min), clip_max_(clip_max) {}
  absl::Status IsSupported(const TfLiteContext*, const TfLiteNode*,
                           const TfLiteRegistration* registration) final {
    // Operator versions above 2 are refused before Parse is ever reached.
    return CheckMaxSupportedOpVersion(registration, 2);
  }
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::RELU);
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    ReLUAttributes attr;
    const TfLiteLeakyReluParams* tf_options;
    // Only LEAKY_RELU carries options; the others have slope 0.
    attr.alpha = RetrieveBuiltinData(tflite_node, &tf_options).ok()
                     ? tf_options->alpha
                     : 0;
    // The clip bounds are the ones this parser was built with; nothing in the node overrides them.
    attr.activation_min = clip_min_;
    attr.activation_max = clip_max_;
    node->operation.attributes = attr;
    return reader->AddOutputs(node);
  }

 private:
  int clip_min_;
  int clip_max_;
};

// Alpha comes from tensor 1. It is read first as a vector with one slope per channel, and only if
// that read fails as a full HWC map.
class PReLUOperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext*, const TfLiteNode*,
                           const TfLiteRegistration* registration) final {
    return CheckMaxSupportedOpVersion(registration, 1);
  }
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::PRELU);
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    const BHWC input = graph->FindInputs(node->id)[0]->tensor.shape;
    PReLUAttributes attr;
    Tensor<Linear, DataType::FLOAT32> linear;
    // The linear read fails when any dimension before the last is not 1. For example, [1, 1, 8] is
    // linear but [4, 4, 8] is not and falls through to the HWC read.
    if (reader->ReadTensor(1, &linear).ok()) {
      // A 1x16x16x8 input needs exactly 8 slopes; no broadcasting is done.
      if (linear.shape.v != input.c) {
        return absl::InvalidArgumentError(
            "Linear alpha shape does not match the number of input "
            "channels.");
      }
      attr.alpha = std::move(linear);
    } else {
      Tensor<HWC, DataType::FLOAT32> hwc;
      // If the HWC read also fails, its error is returned, for example for a 4D alpha whose batch
      // is not 1.
      RETURN_IF_ERROR(reader->ReadTensor(1, &hwc));
      // Height, width and channels must all equal the input's. A per-pixel alpha is not broadcast.
      if (hwc.shape.h != input.h || hwc.shape.w != input.w ||
          hwc.shape.c != input.c) {
        return absl::InvalidArgumentError(
            "Alpha shape does not match input shape.");
      }
      attr.alpha = std::move(hwc);
    }
    node->operation.attributes = std::move(attr);
    return reader->AddOutputs(node);
  }
};

// The operation becomes a quantize-and-dequantize node whose range is taken from the output
// value's quantisation parameters.
class QuantizeOperationParser : public CheckedParser {
 public:
  QuantizeOperationParser() : CheckedParser(2) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node;
    RETURN_IF_ERROR(AddUnaryNode(OperationType::QUANTIZE_AND_DEQUANTIZE, graph,
                                 reader, &node));
    const Value* output = graph->FindOutputs(node->id)[0];
    // The reader fills quant_params only for quantised outputs. Without them there is no range to
    // copy, so the node is refused.
    if (!output->quant_params) {
      return absl::InvalidArgumentError(
          "Encountered Quantize output with no quant params");
    }
    QuantizeAndDequantizeAttributes attr;
    attr.min = output->quant_params->min;
    attr.max = output->quant_params->max;
    attr.scale = output->quant_params->scale;
    node->operation.attributes = attr;
    return absl::OkStatus();
  }
};

class SoftmaxOperationParser : public CheckedParser {
 public:
  SoftmaxOperationParser() : CheckedParser(2) {}
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node;
    RETURN_IF_ERROR(AddUnaryNode(OperationType::SOFTMAX, graph, reader, &node));
    const TfLiteSoftmaxParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    // Written as a negated equality so that a NaN beta is refused along with every other value but
    // exactly 1.
    if (!(tf_options->beta == 1.0f)) {
      return absl::UnimplementedError("Softmax.beta != 1 is not supported.");
    }
    SoftmaxAttributes attr;
    // The axis is fixed to channels and no axis option is read.
    attr.axis = Axis::CHANNELS;
    node->operation.attributes = attr;
    return absl::OkStatus();
  }
};

class Resize2DOperationParser : public CheckedParser {
 public:
  explicit Resize2DOperationParser(SamplingType type)
      : CheckedParser(3), type_(type) {}
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node;
    RETURN_IF_ERROR(AddUnaryNode(OperationType::RESIZE, graph, reader, &node));
    // An UNKNOWN sampling type is caught here at parse time, after the node has already been
    // wired.
    if (type_ == SamplingType::UNKNOWN) {
      return absl::InternalError("Sampling type is not specified");
    }
    // Both records are the two flags.
    const TfLiteResizeBilinearParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    Resize2DAttributes attr;
    attr.align_corners = tf_options->align_corners;
    attr.half_pixel_centers = tf_options->half_pixel_centers;
    // Only bilinear sampling refuses both flags together. Nearest sampling keeps both as given.
    if (type_ == SamplingType::BILINEAR && attr.align_corners &&
        attr.half_pixel_centers) {
      return absl::InternalError(
          "If half_pixel_centers is True, align_corners must be False.");
    }
    // The target size is taken from the model's output tensor shape, not from the size input.
    const BHWC& output = graph->FindOutputs(node->id)[0]->tensor.shape;
    attr.new_shape = HW(output.h, output.w);
    attr.type = type_;
    node->operation.attributes = attr;
    return absl::OkStatus();
  }

 private:
  SamplingType type_;
};

// The data input is tensor 2, the weights are tensor 1 and the optional bias is tensor 3.
class TransposeConvBuiltinOperationParser : public CheckedParser {
 public:
  TransposeConvBuiltinOperationParser() : CheckedParser(3) {}
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::CONVOLUTION_TRANSPOSED);
    Value* input;
    // The data input is wired by hand because it is not at index 0.
    RETURN_IF_ERROR(reader->ReadValue(2, &input));
    RETURN_IF_ERROR(graph->AddConsumer(node->id, input->id));
    // Outputs are added before the padding is derived, since SAME padding is computed from the
    // output shape.
    RETURN_IF_ERROR(reader->AddOutputs(node));
    const TfLiteTransposeConvParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    ConvolutionTransposedAttributes attr;
    attr.stride = HW(tf_options->stride_height, tf_options->stride_width);
    RETURN_IF_ERROR(CheckStrides(attr.stride));
    attr.adjacent = HW(0, 0);
    // With two runtime inputs the weights are a runtime value, so only their shape is recorded.
    // Its BHWC maps onto OHWI in order: a 16x3x3x8 value gives O=16, H=3, W=3, I=8.
    if (reader->GetNumberOfRuntimeInputs() == 2) {
      RETURN_IF_ERROR(reader->AddInput(node, 1));
      const BHWC w = graph->FindInputs(node->id)[1]->tensor.shape;
      attr.weights.shape = OHWI(w.b, w.h, w.w, w.c);
    } else {
      // Otherwise the weights are constant and are read with the spare-tail flag.
      RETURN_IF_ERROR(
          reader->ReadTensor(1, &attr.weights, ReadTensorFlags::kSpareTail));
    }
    // A missing bias leaves attr.bias as default-constructed.
    reader->ReadTensor(3, &attr.bias).IgnoreError();  // optional
    // The output shape is given: "same" padding is the one a convolution
    // over it would take, whatever the input's parity.
    attr.padding =
        tf_options->padding == kTfLitePaddingSame
            ? CalculateTransposedSamePadding(
                  graph->FindOutputs(node->id)[0]->tensor.shape, attr)
            : NoPadding();
    node->operation.attributes = std::move(attr);
    return absl::OkStatus();
  }
};

// The options are three raw 32-bit fields in place of a builtin record, and the weights and bias
// are tensors 1 and 2.
class TransposeConvCustomOperationParser : public CheckedParser {
 public:
  TransposeConvCustomOperationParser() : CheckedParser(0) {}
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node;
    RETURN_IF_ERROR(AddUnaryNode(OperationType::CONVOLUTION_TRANSPOSED, graph,
                                 reader, &node));
    // padding, stride width, stride height.
    int32_t fields[3];
    RETURN_IF_ERROR(ReadCustomFields(tflite_node, 3, fields));
    ConvolutionTransposedAttributes attr;
    // Height comes from the third field and width from the second. For example, options {SAME, 2,
    // 1} give stride h=1, w=2.
    attr.stride = HW(fields[2], fields[1]);
    RETURN_IF_ERROR(CheckStrides(attr.stride));
    attr.adjacent = HW(0, 0);
    RETURN_IF_ERROR(
        reader->ReadTensor(1, &attr.weights, ReadTensorFlags::kSpareTail));
    reader->ReadTensor(2, &attr.bias).IgnoreError();  // optional
    // Unlike the builtin parser, SAME padding here is derived from the input shape, because no
    // output shape is given.
    attr.padding = fields[0] == kTfLitePaddingSame
                       ? CalculateSamePadding(
                             graph->FindInputs(node->id)[0]->tensor.shape, attr)
                       : NoPadding();
    node->operation.attributes = std::move(attr);
    return absl::OkStatus();
  }
};

// Two runtime inputs are wired in order, and the output shape is recomputed from the pooling
// options.
class Unpooling2DOperationParser : public CheckedParser {
 public:
  Unpooling2DOperationParser() : CheckedParser(0) {}
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::MAX_UNPOOLING);
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    RETURN_IF_ERROR(reader->AddInput(node, 1));
    RETURN_IF_ERROR(reader->AddOutputs(node));
    const BHWC input = graph->FindInputs(node->id)[0]->tensor.shape;
    // The pooling record: padding, stride w, stride h, filter w, filter h.
    int32_t fields[5];
    RETURN_IF_ERROR(ReadCustomFields(tflite_node, 5, fields));
    MaxUnpooling2DAttributes attr;
    // ToHW lifts zero or negative sizes to 1, so a filter of 0x3 becomes 1x3.
    attr.kernel = ToHW(fields[4], fields[3]);
    attr.strides = ToHW(fields[2], fields[1]);
    attr.padding = fields[0] == kTfLitePaddingSame
                       ? CalculateSamePadding(input, attr)
                       : NoPadding();
    node->operation.attributes = attr;
    // The computed shape overwrites whatever shape the model recorded for the output, so later
    // nodes see the shape these attributes imply.
    graph->FindOutputs(node->id)[0]->tensor.shape =
        CalculateOutputShape(input, attr);
    return absl::OkStatus();
  }
};

// The output shape takes batch and channels from the source and height and width from the warp.
class ResamplerOperationParser : public CheckedParser {
 public:
  ResamplerOperationParser() : CheckedParser(0) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    RETURN_IF_ERROR(reader->AddInput(node, 1));
    RETURN_IF_ERROR(reader->AddOutputs(node));
    node->operation.type = ToString(OperationType::RESAMPLER);
    const std::vector<Value*> inputs = graph->FindInputs(node->id);
    const BHWC& src = inputs[0]->tensor.shape;
    const BHWC& warp = inputs[1]->tensor.shape;
    // For example, a 1x64x64x3 source with a 1x32x32x2 warp gives 1x32x32x3.
    graph->FindOutputs(node->id)[0]->tensor.shape =
        BHWC(src.b, warp.h, warp.w, src.c);
    return absl::OkStatus();
  }
};

}  // namespace

// Each factory returns a new parser on each call. The ReLU and resize factories fix their
// arguments into the parser they build.
std::unique_ptr<TFLiteOperationParser> NewHardSwishParser() {
  return std::make_unique<HardSwishOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewReLUParser(int clip_min,
                                                     int clip_max) {
  return std::make_unique<ReLUOperationParser>(clip_min, clip_max);
}
std::unique_ptr<TFLiteOperationParser> NewPReLUParser() {
  return std::make_unique<PReLUOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewQuantizeParser() {
  return std::make_unique<QuantizeOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewSoftmaxParser() {
  return std::make_unique<SoftmaxOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewResize2DParser(SamplingType type) {
  return std::make_unique<Resize2DOperationParser>(type);
}
std::unique_ptr<TFLiteOperationParser> NewTransposeConvBuiltinParser() {
  return std::make_unique<TransposeConvBuiltinOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewTransposeConvCustomParser() {
  return std::make_unique<TransposeConvCustomOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewUnpooling2DParser() {
  return std::make_unique<Unpooling2DOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewResamplerParser() {
  return std::make_unique<ResamplerOperationParser>();
}

}  // namespace sorvane
