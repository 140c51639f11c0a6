// Element-wise, convolution, pooling and concatenation parsers.

#include "sorvane/common/model_builder_parsers.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/gpu_compatibility.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/common/model_builder_helper.h"
#include "sorvane/common/object_reader.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// A null tensor is not constant; only a read-only mapped allocation counts as constant.
bool IsConstant(const TfLiteTensor* tensor) {
  return tensor != nullptr && tensor->allocation_type == kTfLiteMmapRo;
}

// The version limit, then the compatibility rows.
absl::Status CheckVersionAndCompatibility(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration, int max_version) {
  // A non-positive max_version skips the version limit; the compatibility check runs in every case
  // and its status is returned.
  if (max_version > 0) {
    RETURN_IF_ERROR(CheckMaxSupportedOpVersion(registration, max_version));
  }
  return tflite::CheckGpuDelegateCompatibility(context, tflite_node,
                                               registration);
}

// A missing input becomes an InvalidArgument naming its index instead of a null dereference;
// otherwise the shape comes from ExtractTensorShape.
absl::Status InputShape(const ObjectReader* reader, int index, BHWC* shape) {
  const TfLiteTensor* tensor = reader->GetInputTensor(index);
  if (tensor == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("Input ", index, " is absent."));
  }
  return ExtractTensorShape(*tensor, shape);
}

// Same as InputShape, for an output tensor.
absl::Status OutputShape(const ObjectReader* reader, int index, BHWC* shape) {
  const TfLiteTensor* tensor = reader->GetOutputTensor(index);
  if (tensor == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("Output ", index, " is absent."));
  }
  return ExtractTensorShape(*tensor, shape);
}

// One parser per element-wise OperationType: IsSupported allows version 3 for MUL and 2 for the
// rest, and Parse picks a one-input form, a two-run-time-input form, or a run-time-plus-constant
// form from the operation type and the node's inputs.
class ElementwiseOperationParser : public TFLiteOperationParser {
 public:
  explicit ElementwiseOperationParser(OperationType operation_type)
      : operation_type_(operation_type) {}

  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final {
    const int max_version = operation_type_ == OperationType::MUL ? 3 : 2;
    return CheckVersionAndCompatibility(context, tflite_node, registration,
                                        max_version);
  }

  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* /*registration*/,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    node->operation.type = ToString(operation_type_);
    // Only ADD gets attributes here; the other paths may replace them with their own.
    if (operation_type_ == OperationType::ADD) {
      node->operation.attributes = ElementwiseAttributes();
    }
    // One-argument operations need exactly one run-time input, no constants and one output.
    // Two-argument operations try two run-time inputs first; if that check fails they fall back to
    // the run-time-plus-constant path, which checks again and reports its own error.
    if (IsOneArgumentOperation()) {
      RETURN_IF_ERROR(reader->VerifyInputsConstsOutputs(tflite_node, 1, 0, 1));
      RETURN_IF_ERROR(reader->AddInput(node, 0));
    } else if (IsTwoArgumentOperation() &&
               reader->VerifyInputsConstsOutputs(tflite_node, 2, 0, 1).ok()) {
      RETURN_IF_ERROR(ParseTwoRuntimeInputs(node, reader));
    } else if (IsTwoArgumentOperation()) {
      RETURN_IF_ERROR(ParseConstantOperand(tflite_node, node, reader));
    } else {
      return absl::InvalidArgumentError("Incorrect operation type passed");
    }
    RETURN_IF_ERROR(reader->AddOutputs(node));
    // The fused activation is read as the first field of the parameter record; null builtin data
    // means no activation.
    if (operation_type_ == OperationType::ADD ||
        operation_type_ == OperationType::DIV ||
        operation_type_ == OperationType::MUL ||
        operation_type_ == OperationType::SUBTRACT) {
      // The four parameter records start with the fused activation.
      if (tflite_node->builtin_data == nullptr) return absl::OkStatus();
      const auto activation =
          *static_cast<const TfLiteFusedActivation*>(tflite_node->builtin_data);
      if (activation != kTfLiteActNone) {
        return MaybeFuseActivation(activation, graph, node);
      }
    }
    return absl::OkStatus();
  }

 private:
  // The same tensor passed twice is rewritten: x + x becomes MUL by 2.0 and x * x becomes SQUARE,
  // each with one input; other operations are refused.
  absl::Status ParseTwoRuntimeInputs(Node* node, ObjectReader* reader) {
    const TfLiteTensor* input0 = reader->GetInputTensor(0);
    const TfLiteTensor* input1 = reader->GetInputTensor(1);
    if (input0 == input1) {
      if (operation_type_ == OperationType::ADD) {
        node->operation.type = ToString(OperationType::MUL);
        ElementwiseAttributes attr;
        attr.param = 2.0f;
        node->operation.attributes = std::move(attr);
        return reader->AddInput(node, 0);
      }
      if (operation_type_ == OperationType::MUL) {
        node->operation.type = ToString(OperationType::SQUARE);
        return reader->AddInput(node, 0);
      }
      return absl::UnimplementedError(
          "No support of few identical inputs in the same operation.");
    }
    int first = 0, second = 1;
    // For ADD and MUL the larger operand goes first: shapes 1x1x1x8 and 1x4x4x8 swap so input 1 is
    // first. Equal shapes also swap, which leaves the result unchanged because both operations are
    // commutative.
    if (operation_type_ == OperationType::ADD ||
        operation_type_ == OperationType::MUL) {
      BHWC shape0, shape1;
      RETURN_IF_ERROR(ExtractTensorShape(*input0, &shape0));
      RETURN_IF_ERROR(ExtractTensorShape(*input1, &shape1));
      // The broadcast operand goes second.
      if (shape0.h <= shape1.h && shape0.w <= shape1.w &&
          shape0.c == shape1.c) {
        std::swap(first, second);
      }
    }
    RETURN_IF_ERROR(reader->AddInput(node, first));
    return reader->AddInput(node, second);
  }

  // The run-time operand becomes the node's only input and the constant becomes attr.param. Input
  // 0 is taken as the constant only when it is constant and input 1 is not; otherwise input 1 is.
  absl::Status ParseConstantOperand(const TfLiteNode* tflite_node, Node* node,
                                    ObjectReader* reader) {
    RETURN_IF_ERROR(reader->VerifyInputsConstsOutputs(tflite_node, 1, 1, 1));
    const TfLiteTensor* input0 = reader->GetInputTensor(0);
    const TfLiteTensor* input1 = reader->GetInputTensor(1);
    if (input0 == nullptr || input1 == nullptr) {
      // An absent optional input counts as constant but has no tensor.
      return absl::InvalidArgumentError(
          "An operand of the element-wise operation is absent.");
    }
    const bool constant_first = IsConstant(input0) && !IsConstant(input1);
    const int runtime_index = constant_first ? 1 : 0;
    const int constant_index = constant_first ? 0 : 1;
    const TfLiteTensor* constant = constant_first ? input0 : input1;
    RETURN_IF_ERROR(reader->AddInput(node, runtime_index));

    ElementwiseAttributes attr;
    const TfLiteIntArray* dims = constant->dims;
    int64_t elements = 1;
    // The element count is accumulated in int64_t over all dimensions; a rank-0 constant gives 1.
    for (int i = 0; i < dims->size; ++i) elements *= dims->data[i];
    // One element gives a scalar, a linear-convertible shape a Linear tensor, a rank-2 constant of
    // RxC an HWC(1, R, C) tensor reusing its data, and anything else an HWC tensor.
    if (dims->size <= 0 || elements == 1) {
      Tensor<Scalar, DataType::FLOAT32> tensor;
      RETURN_IF_ERROR(reader->ReadTensor(constant_index, &tensor));
      if (tensor.data.empty()) {
        return absl::InvalidArgumentError("Empty scalar operand.");
      }
      attr.param = tensor.data[0];
    } else if (CheckIfLinearConvertible(dims).ok()) {
      Tensor<Linear, DataType::FLOAT32> tensor;
      RETURN_IF_ERROR(reader->ReadTensor(constant_index, &tensor));
      attr.param = std::move(tensor);
    } else if (dims->size == 2) {
      Tensor<HW, DataType::FLOAT32> tensor;
      RETURN_IF_ERROR(reader->ReadTensor(constant_index, &tensor));
      Tensor<HWC, DataType::FLOAT32> hwc;
      hwc.id = tensor.id;
      hwc.shape = HWC(1, tensor.shape.h, tensor.shape.w);
      hwc.data = std::move(tensor.data);
      attr.param = std::move(hwc);
    } else {
      Tensor<HWC, DataType::FLOAT32> tensor;
      RETURN_IF_ERROR(reader->ReadTensor(constant_index, &tensor));
      attr.param = std::move(tensor);
    }
    // Records whether the run-time tensor was input 1, which matters for operations whose operand
    // order changes the result, such as SUBTRACT and DIV.
    attr.runtime_tensor_is_second = constant_first;
    node->operation.attributes = std::move(attr);
    return absl::OkStatus();
  }

  // A type in neither this list nor the two-argument list makes Parse return "Incorrect operation
  // type passed".
  bool IsOneArgumentOperation() const {
    switch (operation_type_) {
      case OperationType::ABS:
      case OperationType::COS:
      case OperationType::ELU:
      case OperationType::EXP:
      case OperationType::FLOOR:
      case OperationType::GELU:
      case OperationType::LOG:
      case OperationType::NEG:
      case OperationType::RSQRT:
      case OperationType::SIGMOID:
      case OperationType::SIGN:
      case OperationType::SIN:
      case OperationType::SQRT:
      case OperationType::SQUARE:
      case OperationType::TANH:
        return true;
      default:
        return false;
    }
  }

  bool IsTwoArgumentOperation() const {
    switch (operation_type_) {
      case OperationType::ADD:
      case OperationType::DIV:
      case OperationType::EQUAL:
      case OperationType::FLOOR_DIV:
      case OperationType::FLOOR_MOD:
      case OperationType::GREATER:
      case OperationType::GREATER_EQUAL:
      case OperationType::LESS:
      case OperationType::LESS_EQUAL:
      case OperationType::MAXIMUM:
      case OperationType::MINIMUM:
      case OperationType::MUL:
      case OperationType::NOT_EQUAL:
      case OperationType::POW:
      case OperationType::SQUARED_DIFF:
      case OperationType::SUBTRACT:
        return true;
      default:
        return false;
    }
  }

  // Set once at construction; it selects both the version limit and the parse path.
  OperationType operation_type_;
};

// Filter, bias and geometry of a convolution read from its parameters.
template <typename Params>
void SetStridesAndPadding(const Params* params, const BHWC& src_shape,
                          Convolution2DAttributes* attr) {
  // SAME padding is computed from the source shape and the attributes already in attr, so the
  // weights and dilations must be set before this is called.
  attr->strides = ToHW(params->stride_height, params->stride_width);
  if (params->padding == kTfLitePaddingSame) {
    attr->padding = CalculateSamePadding(src_shape, *attr);
  } else {
    attr->padding.prepended = HW(0, 0);
    attr->padding.appended = HW(0, 0);
  }
}

// Parses CONV_2D up to version 6. Constant weights give a group count of input channels over the
// weights' input channels, e.g. 8 / 2 = 4 groups; run-time weights give one group. The result is a
// convolution with run-time weights, a depthwise convolution, one grouped convolution, or a split,
// per-group convolution and concat chain.
class Conv2DOperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final {
    return CheckVersionAndCompatibility(context, tflite_node, registration, 6);
  }

  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* /*registration*/,
                     GraphFloat32* graph, ObjectReader* reader) final {
    const TfLiteConvParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    if (tf_options->dilation_height_factor < 1 ||
        tf_options->dilation_width_factor < 1) {
      return absl::InvalidArgumentError("Dilation factors must be at least 1.");
    }
    Convolution2DAttributes attr;
    BHWC src_shape;
    RETURN_IF_ERROR(InputShape(reader, 0, &src_shape));
    // Constant weights leave one run-time input; run-time weights make two.
    const int runtime_inputs = reader->GetNumberOfRuntimeInputs();
    if (runtime_inputs != 1 && runtime_inputs != 2) {
      // Without a run-time input there would be no weights to read.
      return absl::InvalidArgumentError(
          absl::StrCat("Expected 1 or 2 runtime inputs, but node has ",
                       runtime_inputs, "."));
    }
    if (runtime_inputs == 1) {
      RETURN_IF_ERROR(
          reader->ReadTensor(1, &attr.weights, ReadTensorFlags::kSpareTail));
      // Refused before the divisions below.
      if (attr.weights.shape.i <= 0 ||
          src_shape.c % attr.weights.shape.i != 0) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Input channels ", src_shape.c,
            " are not a positive multiple of the weights' input channels ",
            attr.weights.shape.i, "."));
      }
      attr.groups = src_shape.c / attr.weights.shape.i;
      if (attr.groups <= 0 || attr.weights.shape.o % attr.groups != 0) {
        return absl::InvalidArgumentError(
            "Output channels are not a multiple of the groups.");
      }
    } else {
      const TfLiteTensor* weights = reader->GetInputTensor(1);
      if (weights == nullptr) {
        return absl::InternalError("Expected second runtime tensor.");
      }
      BHWC shape;
      RETURN_IF_ERROR(ExtractTensorShape(*weights, &shape));
      attr.weights.shape = OHWI(shape.b, shape.h, shape.w, shape.c);
      attr.groups = 1;
    }
    // A failed bias read leaves the bias empty.
    reader->ReadTensor(2, &attr.bias).IgnoreError();  // the bias is optional
    attr.dilations = HW(tf_options->dilation_height_factor,
                        tf_options->dilation_width_factor);
    SetStridesAndPadding(tf_options, src_shape, &attr);

    // Run-time weights keep the filter as a second graph input and must span all input channels.
    if (runtime_inputs == 2) {
      BHWC weights_shape;
      RETURN_IF_ERROR(InputShape(reader, 1, &weights_shape));
      if (weights_shape.c != src_shape.c) {
        return absl::InternalError(
            "No support of CONVOLUTION_2D with runtime grouped weights.");
      }
      Node* node = graph->NewNode();
      node->operation.type = ToString(OperationType::CONVOLUTION_2D);
      node->operation.attributes = std::move(attr);
      RETURN_IF_ERROR(reader->AddInput(node, 0));
      RETURN_IF_ERROR(reader->AddInput(node, 1));
      RETURN_IF_ERROR(reader->AddOutputs(node));
      return MaybeFuseActivation(tf_options->activation, graph, node);
    }

    BHWC dst_shape;
    RETURN_IF_ERROR(OutputShape(reader, 0, &dst_shape));
    // One input channel per filter and equal input and output channel counts mean each output
    // channel reads only its own input channel, so a depthwise node replaces it. The OHWI(O, h, w,
    // 1) filter is moved to OHWI(1, h, w, O): element (c, y, x, 0) goes to (0, y, x, c), and four
    // extra zero floats follow the data.
    if (attr.weights.shape.i == 1 && src_shape.c == dst_shape.c) {
      // One channel per group: a depthwise convolution of multiplier 1.
      DepthwiseConvolution2DAttributes dw_attr;
      dw_attr.strides = attr.strides;
      dw_attr.dilations = attr.dilations;
      dw_attr.padding = attr.padding;
      const OHWI& w = attr.weights.shape;
      dw_attr.weights.id = attr.weights.id;
      dw_attr.weights.shape = OHWI(1, w.h, w.w, w.o);
      dw_attr.weights.data.assign(w.DimensionsProduct() + 4, 0.0f);
      for (int y = 0; y < w.h; ++y) {
        for (int x = 0; x < w.w; ++x) {
          for (int c = 0; c < w.o; ++c) {
            dw_attr.weights
                .data[dw_attr.weights.shape.LinearIndex({0, y, x, c})] =
                attr.weights.data[w.LinearIndex({c, y, x, 0})];
          }
        }
      }
      dw_attr.bias = attr.bias;
      Node* node = graph->NewNode();
      node->operation.type = ToString(OperationType::DEPTHWISE_CONVOLUTION);
      node->operation.attributes = std::move(dw_attr);
      RETURN_IF_ERROR(reader->AddInput(node, 0));
      RETURN_IF_ERROR(reader->AddOutputs(node));
      return MaybeFuseActivation(tf_options->activation, graph, node);
    }
    // One grouped node is kept when both per-group channel counts are multiples of 4, e.g. I = 4
    // with O / groups = 8; I = 2 falls through to the split path.
    const bool supported_grouping =
        attr.weights.shape.i % 4 == 0 &&
        (attr.weights.shape.o / attr.groups) % 4 == 0;
    if (attr.groups == 1 || supported_grouping) {
      Node* node = graph->NewNode();
      node->operation.type = ToString(OperationType::CONVOLUTION_2D);
      node->operation.attributes = std::move(attr);
      RETURN_IF_ERROR(reader->AddInput(node, 0));
      RETURN_IF_ERROR(reader->AddOutputs(node));
      return MaybeFuseActivation(tf_options->activation, graph, node);
    }
    return ResolveGroupedConvolution(attr, tf_options, reader, graph);
  }

 private:
  // The input is split along channels into groups parts of weights.i channels, each part runs
  // through its own convolution with its slice of the filters and bias, and the parts are
  // concatenated along channels into the TFLite output, where the activation is fused. With O = 6
  // and 2 groups, group 1 takes filters and bias entries 3 to 5.
  absl::Status ResolveGroupedConvolution(const Convolution2DAttributes& attr,
                                         const TfLiteConvParams* tf_options,
                                         ObjectReader* reader,
                                         GraphFloat32* graph) {
    BHWC src_shape, dst_shape;
    RETURN_IF_ERROR(InputShape(reader, 0, &src_shape));
    RETURN_IF_ERROR(OutputShape(reader, 0, &dst_shape));
    const int groups = attr.groups;
    const int src_group_size = attr.weights.shape.i;
    const int dst_group_size = attr.weights.shape.o / groups;
    // Intermediate values are FLOAT16 when the TFLite tensor is float16 and FLOAT32 otherwise.
    const DataType src_type = reader->GetInputTensor(0)->type == kTfLiteFloat16
                                  ? DataType::FLOAT16
                                  : DataType::FLOAT32;
    const DataType dst_type = reader->GetOutputTensor(0)->type == kTfLiteFloat16
                                  ? DataType::FLOAT16
                                  : DataType::FLOAT32;
    Node* split_node = graph->NewNode();
    RETURN_IF_ERROR(reader->AddInput(split_node, 0));
    {
      split_node->operation.type = ToString(OperationType::SPLIT);
      SplitAttributes split_attr;
      split_attr.axis = Axis::CHANNELS;
      split_node->operation.attributes = split_attr;
    }
    std::vector<Node*> conv_nodes(groups);
    std::vector<Value*> dst_values(groups);
    for (int g = 0; g < groups; ++g) {
      conv_nodes[g] = graph->NewNode();
      Value* src = graph->NewValue();
      dst_values[g] = graph->NewValue();
      src->tensor.shape = src_shape;
      src->tensor.shape.c = src_group_size;
      src->tensor.type = src_type;
      dst_values[g]->tensor.shape = dst_shape;
      dst_values[g]->tensor.shape.c = dst_group_size;
      dst_values[g]->tensor.type = dst_type;
      Convolution2DAttributes group_attr;
      group_attr.strides = attr.strides;
      group_attr.dilations = attr.dilations;
      group_attr.padding = attr.padding;
      group_attr.tag = attr.tag;
      group_attr.groups = 1;
      const OHWI& w = attr.weights.shape;
      group_attr.weights.shape = OHWI(dst_group_size, w.h, w.w, w.i);
      group_attr.weights.data.assign(
          group_attr.weights.shape.DimensionsProduct() + 4, 0.0f);
      for (int k = 0; k < dst_group_size; ++k) {
        for (int y = 0; y < w.h; ++y) {
          for (int x = 0; x < w.w; ++x) {
            for (int c = 0; c < w.i; ++c) {
              group_attr.weights
                  .data[group_attr.weights.shape.LinearIndex({k, y, x, c})] =
                  attr.weights
                      .data[w.LinearIndex({g * dst_group_size + k, y, x, c})];
            }
          }
        }
      }
      group_attr.bias.id = attr.bias.id;
      group_attr.bias.shape = Linear(dst_group_size);
      group_attr.bias.data.assign(dst_group_size, 0.0f);
      // Bias entries past the end of the original bias, including every entry when it is empty,
      // stay 0.
      for (int l = 0; l < dst_group_size; ++l) {
        const size_t index = g * dst_group_size + l;
        if (index < attr.bias.data.size()) {
          group_attr.bias.data[l] = attr.bias.data[index];
        }
      }
      conv_nodes[g]->operation.type = ToString(OperationType::CONVOLUTION_2D);
      conv_nodes[g]->operation.attributes = std::move(group_attr);
      // Split outputs and concat inputs are both added in group order, so the channel order
      // survives the round trip.
      RETURN_IF_ERROR(graph->SetProducer(split_node->id, src->id));
      RETURN_IF_ERROR(graph->AddConsumer(conv_nodes[g]->id, src->id));
      RETURN_IF_ERROR(graph->SetProducer(conv_nodes[g]->id, dst_values[g]->id));
    }
    Node* concat_node = graph->NewNode();
    {
      concat_node->operation.type = ToString(OperationType::CONCAT);
      ConcatAttributes concat_attr;
      concat_attr.axis = Axis::CHANNELS;
      concat_node->operation.attributes = concat_attr;
    }
    for (int g = 0; g < groups; ++g) {
      RETURN_IF_ERROR(graph->AddConsumer(concat_node->id, dst_values[g]->id));
    }
    RETURN_IF_ERROR(reader->AddOutputs(concat_node));
    return MaybeFuseActivation(tf_options->activation, graph, concat_node);
  }
};

// Parses DEPTHWISE_CONV_2D up to version 6. The node is wired before the attributes are built, so
// run-time weights and the input shape are read back from its graph inputs. Constant filters with
// a multiplier other than 1, or with more columns than the channel count, are rearranged into OHWI
// with O as the multiplier.
class DepthwiseConvolutionOperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final {
    return CheckVersionAndCompatibility(context, tflite_node, registration, 6);
  }

  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* /*registration*/,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::DEPTHWISE_CONVOLUTION);
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    RETURN_IF_ERROR(reader->AddOutputs(node));

    DepthwiseConvolution2DAttributes attr;
    const bool runtime_weights = reader->GetNumberOfRuntimeInputs() == 2;
    if (runtime_weights) {
      RETURN_IF_ERROR(reader->AddInput(node, 1));
      const BHWC& w = graph->FindInputs(node->id)[1]->tensor.shape;
      attr.weights.shape = OHWI(w.b, w.h, w.w, w.c);
    } else {
      RETURN_IF_ERROR(
          reader->ReadTensor(1, &attr.weights, ReadTensorFlags::kSpareTail));
    }
    reader->ReadTensor(2, &attr.bias).IgnoreError();  // the bias is optional
    const TfLiteDepthwiseConvParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    attr.strides = ToHW(tf_options->stride_height, tf_options->stride_width);
    // Dilation factors below 1 are raised to 1.
    attr.dilations = HW(std::max(1, tf_options->dilation_height_factor),
                        std::max(1, tf_options->dilation_width_factor));
    const BHWC input_shape = graph->FindInputs(node->id)[0]->tensor.shape;
    if (tf_options->padding == kTfLitePaddingSame) {
      attr.padding = CalculateSamePadding(input_shape, attr);
    } else {
      attr.padding.prepended = HW(0, 0);
      attr.padding.appended = HW(0, 0);
    }
    RETURN_IF_ERROR(MaybeFuseActivation(tf_options->activation, graph, node));

    // TFLite's filter [1, kh, kw, C * M] becomes OHWI with O = M and I = C:
    // (m, y, x, c) = filter[0, y, x, c * M + m].
    const int multiplier = tf_options->depth_multiplier;
    const int channels = input_shape.c;
    BHWC output_shape;
    RETURN_IF_ERROR(OutputShape(reader, 0, &output_shape));
    const OHWI filter = attr.weights.shape;
    // The output depth must be channels times multiplier, e.g. 3 channels at multiplier 2 need
    // depth 6, and the filter must be 1xHxW with at least that many columns.
    if (multiplier < 1 || output_shape.c != channels * multiplier) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Output depth ", output_shape.c, " is not ", channels,
          " input channels times the multiplier ", multiplier, "."));
    }
    if (filter.o != 1 || filter.i < channels * multiplier) {
      return absl::InvalidArgumentError(absl::StrCat(
          "The filter must be 1xHxWx", channels * multiplier, "."));
    }
    if (runtime_weights && multiplier != 1) {
      return absl::InvalidArgumentError(
          "Runtime weights need a depth multiplier of 1.");
    }
    // Element (m, y, x, c) reads filter column c * M + m; with M = 2, channel 1 and m = 1 read
    // column 3.
    if (!runtime_weights && (multiplier != 1 || filter.i != channels)) {
      Tensor<OHWI, DataType::FLOAT32> weights;
      weights.id = attr.weights.id;
      weights.shape = OHWI(multiplier, filter.h, filter.w, channels);
      weights.data.assign(weights.shape.DimensionsProduct() + 4, 0.0f);
      for (int m = 0; m < multiplier; ++m) {
        for (int y = 0; y < filter.h; ++y) {
          for (int x = 0; x < filter.w; ++x) {
            for (int c = 0; c < channels; ++c) {
              weights.data[weights.shape.LinearIndex({m, y, x, c})] =
                  attr.weights
                      .data[filter.LinearIndex({0, y, x, c * multiplier + m})];
            }
          }
        }
      }
      attr.weights = std::move(weights);
    }
    node->operation.attributes = std::move(attr);
    return absl::OkStatus();
  }
};

// Parses pooling up to version 2, for the PoolingType given at construction. Parameters come from
// the custom data when it is present, otherwise from the builtin record, and a second TFLite
// output becomes an INT32 indices output on the same node.
class Pooling2DOperationParser : public TFLiteOperationParser {
 public:
  explicit Pooling2DOperationParser(PoolingType type) : pooling_type_(type) {}

  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final {
    return CheckVersionAndCompatibility(context, tflite_node, registration, 2);
  }

  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* /*registration*/,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::POOLING_2D);
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    RETURN_IF_ERROR(reader->AddOutput(node, 0));

    Pooling2DAttributes attr;
    attr.type = pooling_type_;
    const BHWC input_shape = graph->FindInputs(node->id)[0]->tensor.shape;
    const TfLitePoolParams* tf_options;
    if (tflite_node->custom_initial_data != nullptr) {
      // Never read past the custom data.
      if (tflite_node->custom_initial_data_size <
          static_cast<int>(sizeof(TfLitePoolParams))) {
        return absl::InvalidArgumentError(
            "Custom pooling parameters are too short.");
      }
      tf_options = static_cast<const TfLitePoolParams*>(
          tflite_node->custom_initial_data);
    } else {
      RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    }
    RETURN_IF_ERROR(MaybeFuseActivation(tf_options->activation, graph, node));
    // The indices output, when there is one; it stays on the pooling node.
    reader->AddOutput(node, 1).IgnoreError();
    const std::vector<Value*> outputs = graph->FindOutputs(node->id);
    attr.output_indices = outputs.size() == 2;
    if (attr.output_indices) outputs[1]->tensor.type = DataType::INT32;
    RETURN_IF_ERROR(ParsePoolingAttributes(tf_options, input_shape, &attr));
    node->operation.attributes = attr;
    return absl::OkStatus();
  }

 private:
  PoolingType pooling_type_;
};

// Parses CONCATENATION up to version 2. Every input becomes a graph value, a constant one through
// NewConstNode, and the axis is derived from the input and output shapes.
class ConcatenationOperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final {
    return CheckVersionAndCompatibility(context, tflite_node, registration, 2);
  }

  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* /*registration*/,
                     GraphFloat32* graph, ObjectReader* reader) final {
    ConcatAttributes attr;
    std::vector<const Value*> inputs;
    for (int idx = 0; idx < tflite_node->inputs->size; ++idx) {
      Value* value;
      // An input that cannot be read as a value is read as a constant BHWC float tensor and
      // wrapped in a const node.
      if (!reader->ReadValue(idx, &value).ok()) {
        Tensor<BHWC, DataType::FLOAT32> tensor;
        RETURN_IF_ERROR(reader->ReadTensor(idx, &tensor));
        RETURN_IF_ERROR(NewConstNode(std::move(tensor), graph, &value));
      }
      inputs.push_back(value);
    }
    // Each input that repeats an earlier one is replaced by the output of a COPY node, e.g. inputs
    // (a, b, a) become (a, b, copy of a).
    for (size_t i = 1; i < inputs.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (inputs[i] != inputs[j]) continue;
        // A value is consumed once per node: copy the repeated input.
        Node* copy = graph->NewNode();
        copy->operation.type = ToString(OperationType::COPY);
        RETURN_IF_ERROR(graph->AddConsumer(copy->id, inputs[j]->id));
        Value* copy_value = graph->NewValue();
        copy_value->tensor = inputs[j]->tensor;
        // The copy does not carry the original's tensor index.
        copy_value->tensor.ref = -1;
        RETURN_IF_ERROR(graph->SetProducer(copy->id, copy_value->id));
        inputs[i] = copy_value;
        break;
      }
    }
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::CONCAT);
    RETURN_IF_ERROR(reader->AddOutputs(node));
    for (const Value* input : inputs) {
      RETURN_IF_ERROR(graph->AddConsumer(node->id, input->id));
    }
    std::vector<BHWC> input_shapes;
    for (const Value* input : graph->FindInputs(node->id)) {
      input_shapes.push_back(input->tensor.shape);
    }
    const std::vector<Value*> outputs = graph->FindOutputs(node->id);
    // Refuses a node with no inputs or outputs before SetAxis reads outputs[0].
    if (input_shapes.empty() || outputs.empty()) {
      return absl::InvalidArgumentError("Concatenation without operands.");
    }
    RETURN_IF_ERROR(
        SetAxis(input_shapes, outputs[0]->tensor.shape, &attr.axis));
    const TfLiteConcatenationParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    RETURN_IF_ERROR(MaybeFuseActivation(tf_options->activation, graph, node));
    node->operation.attributes = attr;
    return absl::OkStatus();
  }

 private:
  // The one axis in which the inputs differ from the output; every other
  // axis must match it, and the sizes along the axis must add up.
  static absl::Status SetAxis(const std::vector<BHWC>& input_shapes,
                              const BHWC& output_shape, Axis* axis) {
    // Axes are tried in the order batch, height, width, channels. Inputs 1x4x4x3 and 1x4x4x5 with
    // output 1x4x4x8 fail the batch, height and width tests on channels, then fit channels because
    // 3 + 5 = 8.
    static constexpr Axis kAxes[] = {Axis::BATCH, Axis::HEIGHT, Axis::WIDTH,
                                     Axis::CHANNELS};
    const auto out = output_shape.Dims();
    for (int a = 0; a < 4; ++a) {
      bool fits = true;
      int64_t sum = 0;
      for (const BHWC& shape : input_shapes) {
        const auto in = shape.Dims();
        for (int k = 0; k < 4; ++k) {
          if (k != a && in[k] != out[k]) fits = false;
        }
        sum += in[a];
      }
      if (fits && sum == out[a]) {
        *axis = kAxes[a];
        // Prefer the axis along which an input actually differs.
        bool differs = false;
        for (const BHWC& shape : input_shapes) {
          differs = differs || shape.Dims()[a] != out[a];
        }
        // A single input whose shape equals the output fits batch first; otherwise a fitting axis
        // along which no input differs is passed over.
        if (differs || input_shapes.size() == 1) return absl::OkStatus();
      }
    }
    return absl::UnimplementedError(
        "Can concatenate tensors only by batch, height, width, or channels.");
  }
};

}  // namespace

// Adds a CONST node owning the tensor and returns the value it produces, with the tensor's id as
// ref, FLOAT32 type and the tensor's shape.
absl::Status NewConstNode(Tensor<BHWC, DataType::FLOAT32> tensor,
                          GraphFloat32* graph, Value** value) {
  Node* node = graph->NewNode();
  node->operation.type = ToString(OperationType::CONST);
  // The id and shape are copied before the tensor is moved into the attributes.
  const int64_t id = tensor.id;
  const BHWC shape = tensor.shape;
  ConstTensorAttributes attr;
  attr.tensor = std::move(tensor);
  node->operation.attributes = std::move(attr);
  *value = graph->NewValue();
  RETURN_IF_ERROR(graph->SetProducer(node->id, (*value)->id));
  (*value)->tensor.ref = id;
  (*value)->tensor.type = DataType::FLOAT32;
  (*value)->tensor.shape = shape;
  return absl::OkStatus();
}

// Each factory returns a new parser owned by the caller.
std::unique_ptr<TFLiteOperationParser> NewElementwiseParser(
    OperationType operation_type) {
  return std::make_unique<ElementwiseOperationParser>(operation_type);
}
std::unique_ptr<TFLiteOperationParser> NewConv2DParser() {
  return std::make_unique<Conv2DOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewDepthwiseConvolutionParser() {
  return std::make_unique<DepthwiseConvolutionOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewPooling2DParser(
    PoolingType pooling_type) {
  return std::make_unique<Pooling2DOperationParser>(pooling_type);
}
std::unique_ptr<TFLiteOperationParser> NewConcatenationParser() {
  return std::make_unique<ConcatenationOperationParser>();
}

}  // namespace sorvane
