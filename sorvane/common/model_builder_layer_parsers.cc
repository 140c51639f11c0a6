// Cast, cumulative sum, densify, depth-to-space, dequantize, fully
// connected and batched matrix multiplication parsers.

#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/gpu_compatibility.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/common/model_builder_helper.h"
#include "sorvane/common/model_builder_parsers.h"
#include "sorvane/common/object_reader.h"
#include "util/task/status_macros.h"

namespace sorvane {

// Runs the op-version check only when the parser was built with a positive cap, then returns the
// delegate compatibility verdict. A cap of 0, as DepthToSpace and BatchedMatMul pass, skips the
// version check entirely.
absl::Status CheckedParser::IsSupported(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration) {
  if (max_version_ > 0) {
    RETURN_IF_ERROR(CheckMaxSupportedOpVersion(registration, max_version_));
  }
  return tflite::CheckGpuDelegateCompatibility(context, tflite_node,
                                               registration);
}

// Creates the node, names its operation and wires input 0 and every output. *node is set before
// either wiring step, so a caller that sees an error still holds the node, which stays in the
// graph.
absl::Status AddUnaryNode(OperationType type, GraphFloat32* graph,
                          ObjectReader* reader, Node** node) {
  *node = graph->NewNode();
  (*node)->operation.type = ToString(type);
  RETURN_IF_ERROR(reader->AddInput(*node, 0));
  return reader->AddOutputs(*node);
}

// Reads the weights as HW, with h as output units and w as input width, and relabels them as OHWI
// with unit spatial sizes. For example, a 10x64 matrix becomes OHWI(10, 1, 1, 64) with the data
// order unchanged.
absl::Status GetFullyConnectedAttributes(int weights_tensor_id,
                                         int bias_tensor_id,
                                         ObjectReader* reader,
                                         FullyConnectedAttributes* attr) {
  Tensor<HW, DataType::FLOAT32> weights;
  RETURN_IF_ERROR(reader->ReadTensor(weights_tensor_id, &weights,
                                     ReadTensorFlags::kSpareTail));
  attr->weights.data = std::move(weights.data);
  attr->weights.id = weights.id;
  attr->weights.shape = OHWI(weights.shape.h, 1, 1, weights.shape.w);
  // A failed bias read is dropped, so a node without bias leaves attr->bias as the caller
  // initialised it.
  reader->ReadTensor(bias_tensor_id, &attr->bias).IgnoreError();  // optional
  return absl::OkStatus();
}

namespace {

// Accepts every node with no version or compatibility check and emits a plain unary CAST node.
class CastOperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext*, const TfLiteNode*,
                           const TfLiteRegistration*) final {
    return absl::OkStatus();
  }
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node;
    return AddUnaryNode(OperationType::CAST, graph, reader, &node);
  }
};

class CumsumOperationParser : public CheckedParser {
 public:
  CumsumOperationParser() : CheckedParser(1) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    const TfLiteTensor* input = reader->GetInputTensor(0);
    const TfLiteTensor* axis_tensor = reader->GetInputTensor(1);
    // Both inputs are checked before they are dereferenced; the node created above stays in the
    // graph on this error path.
    if (input == nullptr || axis_tensor == nullptr) {
      return absl::InvalidArgumentError("Cumsum needs data and axis inputs.");
    }
    // The axis has to be known at import time, so it must be a read-only mapped int32 tensor
    // holding at least one element with data present; only its first element is used.
    if (axis_tensor->allocation_type != kTfLiteMmapRo ||
        axis_tensor->type != kTfLiteInt32 ||
        axis_tensor->bytes < sizeof(int32_t) ||
        axis_tensor->data.raw == nullptr) {
      return absl::InvalidArgumentError(
          "The cumsum axis must be a constant int32 tensor.");
    }
    const int rank = input->dims->size;
    int axis = axis_tensor->data.i32[0];
    // A rank above 4 is rejected because kAxes has only four entries to map onto.
    if (axis < -rank || axis >= rank || rank > 4) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Cumsum axis ", axis, " is out of range for rank ", rank, "."));
    }
    if (axis < 0) axis += rank;  // counts from the end
    static constexpr Axis kAxes[] = {Axis::BATCH, Axis::HEIGHT, Axis::WIDTH,
                                     Axis::CHANNELS};
    CumsumAttributes attr;
    // Aligns the TFLite axis to the right end of BATCH, HEIGHT, WIDTH, CHANNELS. For rank 3 with
    // axis -1, the axis becomes 2 and then kAxes[2 + 1] is CHANNELS. For rank 4, the axis indexes
    // kAxes directly.
    attr.axis = kAxes[axis + 4 - rank];
    node->operation.type = ToString(OperationType::CUMSUM);
    node->operation.attributes = attr;
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    return reader->AddOutputs(node);
  }
};

// Builds a node with no input edges. The sparse input tensor is read into the attributes as
// constant data, and only the outputs are wired.
class DensifyOperationParser : public CheckedParser {
 public:
  DensifyOperationParser() : CheckedParser(1) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::DENSIFY);
    const TfLiteTensor* input = reader->GetInputTensor(0);
    // A null or dense input is refused before ReadTensor is reached.
    if (input == nullptr || input->sparsity == nullptr) {
      return absl::InvalidArgumentError("Input tensor must be sparse.");
    }
    DensifyAttributes attr;
    RETURN_IF_ERROR(reader->ReadTensor(0, &attr.tensor));
    node->operation.attributes = std::move(attr);
    return reader->AddOutputs(node);
  }
};

class DepthToSpaceOperationParser : public CheckedParser {
 public:
  DepthToSpaceOperationParser() : CheckedParser(0) {}
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node;
    RETURN_IF_ERROR(
        AddUnaryNode(OperationType::DEPTH_TO_SPACE, graph, reader, &node));
    const TfLiteDepthToSpaceParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    // The depth-to-space node carries a SpaceToDepthAttributes record; only block_size is filled
    // from the builtin options.
    SpaceToDepthAttributes attr;
    attr.block_size = tf_options->block_size;
    node->operation.attributes = attr;
    return absl::OkStatus();
  }
};

class DequantizeOperationParser : public CheckedParser {
 public:
  DequantizeOperationParser() : CheckedParser(3) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    const int runtime_inputs = reader->GetNumberOfRuntimeInputs();
    // With no runtime inputs, the input is constant data. The node gets no input edge and is
    // emitted as a CONST whose attribute tensor holds what ReadTensor produced.
    if (runtime_inputs == 0) {
      // A constant: dequantised now.
      ConstTensorAttributes attr;
      RETURN_IF_ERROR(reader->ReadTensor(0, &attr.tensor));
      Node* node = graph->NewNode();
      node->operation.attributes = std::move(attr);
      node->operation.type = ToString(OperationType::CONST);
      return reader->AddOutputs(node);
    }
    Node* node;
    RETURN_IF_ERROR(AddUnaryNode(OperationType::QUANTIZE_AND_DEQUANTIZE, graph,
                                 reader, &node));
    // Takes the quantisation parameters of the value wired as input 0. If they are absent, a node
    // with exactly one runtime input is kept without attributes, while any other count is an
    // error.
    const Value* input = graph->FindInputs(node->id)[0];
    if (input->quant_params) {
      QuantizeAndDequantizeAttributes attr;
      attr.min = input->quant_params->min;
      attr.max = input->quant_params->max;
      attr.scale = input->quant_params->scale;
      node->operation.attributes = attr;
    } else if (runtime_inputs != 1) {
      return absl::InvalidArgumentError(
          "Encountered Dequantize input with no quant params");
    }
    return absl::OkStatus();
  }
};

// Gives stride 1, dilation 1, zero padding and one group; weights and bias stay default for the
// caller to fill.
Convolution2DAttributes OneByOneConvolution() {
  Convolution2DAttributes attr;
  attr.strides = HW(1, 1);
  attr.dilations = HW(1, 1);
  attr.padding.prepended = HW(0, 0);
  attr.padding.appended = HW(0, 0);
  attr.groups = 1;
  return attr;
}

class FullyConnectedOperationParser : public CheckedParser {
 public:
  FullyConnectedOperationParser() : CheckedParser(9) {}
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    const TfLiteFullyConnectedParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    const int runtime_inputs = reader->GetNumberOfRuntimeInputs();
    Node* node = graph->NewNode();
    // With the weights arriving at runtime, the layer becomes a CONVOLUTION_2D whose second input
    // is the weight tensor, not attribute data.
    if (runtime_inputs == 2) {
      node->operation.type = ToString(OperationType::CONVOLUTION_2D);
      RETURN_IF_ERROR(reader->AddInput(node, 0));
      RETURN_IF_ERROR(reader->AddInput(node, 1));
      const TfLiteTensor* in = reader->GetInputTensor(0);
      const TfLiteTensor* w = reader->GetInputTensor(1);
      const TfLiteTensor* out = reader->GetOutputTensor(0);
      if (out == nullptr) return absl::InvalidArgumentError("No output.");
      BHWC in_shape, w_shape, out_shape;
      RETURN_IF_ERROR(ExtractTensorShape(*in, &in_shape));
      RETURN_IF_ERROR(ExtractTensorShape(*w, &w_shape));
      RETURN_IF_ERROR(ExtractTensorShape(*out, &out_shape));
      // This is the shape the convolution yields: the input's b, h and w, with channels taken from
      // the weights' first dimension. For example, input 1x1x1x64 with weights 10x64 gives
      // 1x1x1x10. When the declared output differs, the convolution writes into an intermediate
      // value of this shape and a RESHAPE node produces the TFLite output.
      const BHWC reference(in_shape.b, in_shape.h, in_shape.w, w_shape.b);
      if (reference == out_shape) {
        RETURN_IF_ERROR(reader->AddOutputs(node));
      } else {
        Value* intermediate = graph->NewValue();
        // The intermediate value takes the element type of the data input, so the reshape sees the
        // same type the convolution consumes.
        intermediate->tensor.type = graph->FindInputs(node->id)[0]->tensor.type;
        intermediate->tensor.shape = reference;
        Node* reshape = graph->NewNode();
        reshape->operation.type = ToString(OperationType::RESHAPE);
        ReshapeAttributes reshape_attr;
        reshape_attr.new_shape = out_shape;
        reshape->operation.attributes = reshape_attr;
        RETURN_IF_ERROR(graph->SetProducer(node->id, intermediate->id));
        RETURN_IF_ERROR(graph->AddConsumer(reshape->id, intermediate->id));
        RETURN_IF_ERROR(reader->AddOutputs(reshape));
      }
      Convolution2DAttributes attr = OneByOneConvolution();
      // An absent bias is tolerated; the attributes are assigned after fusing, so the bias travels
      // with the convolution node.
      reader->ReadTensor(2, &attr.bias, ReadTensorFlags::kSpareTail)
          .IgnoreError();  // the bias is optional
      RETURN_IF_ERROR(MaybeFuseActivation(tf_options->activation, graph, node));
      node->operation.attributes = std::move(attr);
      return absl::OkStatus();
    }
    // Constant weights path: only the data input is an edge, and the weights and bias become
    // attributes.
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    if (tf_options->weights_format !=
        kTfLiteFullyConnectedWeightsFormatDefault) {
      return absl::UnimplementedError(
          "Unsupported FullyConnected weights format.");
    }
    FullyConnectedAttributes attr;
    RETURN_IF_ERROR(GetFullyConnectedAttributes(1, 2, reader, &attr));
    const BHWC input = graph->FindInputs(node->id)[0]->tensor.shape;
    if (input.c != attr.weights.shape.i) {
      return absl::UnimplementedError(
          "Amount of input channels should match weights width");
    }
    // Only a 1x1 spatial input is emitted as FULLY_CONNECTED. Any larger h or w reuses the same
    // weights and bias as a 1x1 convolution.
    if (input.h == 1 && input.w == 1) {
      node->operation.type = ToString(OperationType::FULLY_CONNECTED);
      node->operation.attributes = std::move(attr);
    } else {
      // The layer applied at every position: a 1x1 convolution.
      Convolution2DAttributes conv = OneByOneConvolution();
      conv.weights = std::move(attr.weights);
      conv.bias = std::move(attr.bias);
      node->operation.type = ToString(OperationType::CONVOLUTION_2D);
      node->operation.attributes = std::move(conv);
    }
    // Outputs are wired before fusing, so the activation is appended after an output that already
    // exists.
    RETURN_IF_ERROR(reader->AddOutputs(node));
    return MaybeFuseActivation(tf_options->activation, graph, node);
  }
};

class BatchedMatMulOperationParser : public CheckedParser {
 public:
  BatchedMatMulOperationParser() : CheckedParser(0) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    const int runtime_inputs = reader->GetNumberOfRuntimeInputs();
    // When both operands are runtime values, a BATCHED_MATMUL node takes them as inputs 0 and 1.
    if (runtime_inputs == 2) {
      Node* node = graph->NewNode();
      node->operation.type = ToString(OperationType::BATCHED_MATMUL);
      RETURN_IF_ERROR(reader->AddInput(node, 0));
      RETURN_IF_ERROR(reader->AddInput(node, 1));
      return reader->AddOutputs(node);
    }
    const TfLiteTensor* b = reader->GetInputTensor(1);
    // Otherwise the only case handled is one runtime operand times a constant 2-D right-hand
    // matrix.
    if (runtime_inputs != 1 || b == nullptr ||
        b->allocation_type != kTfLiteMmapRo || b->dims->size != 2) {
      return absl::UnavailableError("Not supported batched mat mul case");
    }
    Node* node;
    RETURN_IF_ERROR(
        AddUnaryNode(OperationType::CONVOLUTION_2D, graph, reader, &node));
    Tensor<HW, DataType::FLOAT32> weights;
    RETURN_IF_ERROR(reader->ReadTensor(1, &weights));
    Convolution2DAttributes attr = OneByOneConvolution();
    // B is read as HW with h = K and w = N, then transposed into OHWI(N, 1, 1, K) so each output
    // channel holds its K weights. With K = 2 and N = 3, B[0][1] at index 0*3+1 = 1 moves to index
    // 1*2+0 = 2.
    const int k_size = weights.shape.h;
    const int n_size = weights.shape.w;
    attr.weights.id = weights.id;
    attr.weights.shape = OHWI(n_size, 1, 1, k_size);
    // The element count is computed in size_t, so the product of the two int sizes is not formed
    // in int.
    attr.weights.data.resize(static_cast<size_t>(n_size) * k_size);
    for (int n = 0; n < n_size; ++n) {
      for (int k = 0; k < k_size; ++k) {
        attr.weights.data[n * k_size + k] = weights.data[k * n_size + n];
      }
    }
    node->operation.attributes = std::move(attr);
    return absl::OkStatus();
  }
};

}  // namespace

// Each factory returns a fresh parser owned by the caller; the parsers keep no state between nodes
// beyond their version cap.
std::unique_ptr<TFLiteOperationParser> NewCastParser() {
  return std::make_unique<CastOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewCumsumParser() {
  return std::make_unique<CumsumOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewDensifyParser() {
  return std::make_unique<DensifyOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewDepthToSpaceParser() {
  return std::make_unique<DepthToSpaceOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewDequantizeParser() {
  return std::make_unique<DequantizeOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewFullyConnectedParser() {
  return std::make_unique<FullyConnectedOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewBatchedMatMulParser() {
  return std::make_unique<BatchedMatMulOperationParser>();
}

}  // namespace sorvane
