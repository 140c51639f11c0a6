/*
 * Converts a TFLite LSTM node into graph nodes. A full kernel is expanded into gates, each built
 * from fully connected, element-wise and optional normalization nodes. The gates combine into a
 * new cell state and a new output state. A basic kernel becomes a concat, one fully connected node
 * and a single LSTM operation. Parse on a full kernel records the value ids of the new cell and
 * output states, keyed by input position. GetNewValueIdsForVariableInputNodes returns them, so it
 * only has content after such a Parse.
 */
#include "sorvane/common/lstm_parser.h"

#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu_compatibility.h"
#include "sorvane/common/model_builder_helper.h"
#include "sorvane/common/model_builder_parsers.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// TFLite's LSTM input positions.
constexpr int kInputToInputWeights = 1;
constexpr int kRecurrentToInputWeights = 5;
constexpr int kCellToInputWeights = 9;
constexpr int kCellToForgetWeights = 10;
constexpr int kCellToOutputWeights = 11;
constexpr int kInputGateBias = 12;
constexpr int kProjectionWeights = 16;
constexpr int kProjectionBias = 17;
constexpr int kOutputStateTensor = 18;
constexpr int kCellStateTensor = 19;
constexpr int kInputLayerNormCoefficients = 20;
constexpr int kForgetLayerNormCoefficients = 21;
// Passed where a bias or peephole position is expected, it means that tensor is not read.
constexpr int kNoTensor = -1;

// A position past the end of the input list counts as absent, like an index of -1. For example, a
// node with 20 inputs has no position 21, so layer normalization is off.
bool HasTensor(const TfLiteNode* node, int position) {
  return position < node->inputs->size && node->inputs->data[position] != -1;
}

// A new value with `like`'s type, shape and quantization, unlinked.
Value* CreateSimilarValue(GraphFloat32* graph, const Value* like) {
  Value* value = graph->NewValue();
  value->tensor.type = like->tensor.type;
  value->tensor.shape = like->tensor.shape;
  value->quant_params = like->quant_params;
  return value;
}

// Every element-wise node carries its attributes, also without a constant,
// so that the rewrite passes find the structure its type promises.
Node* NewElementwiseNode(GraphFloat32* graph, OperationType type,
                         TensorOrScalar param = {}) {
  // With the default empty param, the node only combines its run-time inputs.
  Node* node = graph->NewNode();
  node->operation.type = ToString(type);
  ElementwiseAttributes attr;
  attr.param = std::move(param);
  node->operation.attributes = std::move(attr);
  return node;
}

// `node` consumes `inputs` and produces a new value similar to `like`.
absl::Status Wire(GraphFloat32* graph, Node* node,
                  std::initializer_list<const Value*> inputs, const Value* like,
                  Value** output) {
  // Consumers are added in list order, which sets the node's operand order.
  for (const Value* input : inputs) {
    RETURN_IF_ERROR(graph->AddConsumer(node->id, input->id));
  }
  *output = CreateSimilarValue(graph, like);
  return graph->SetProducer(node->id, (*output)->id);
}

absl::Status GetFullyConnectedNode(int weights_position, int bias_position,
                                   ObjectReader* reader, Node* node) {
  // A missing weights tensor is reported as an error, unlike a missing bias.
  const TfLiteTensor* weights = reader->GetInputTensor(weights_position);
  if (weights == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        "LSTM weights at input ", weights_position, " are absent."));
  }
  const auto* affine = weights->quantization.type == kTfLiteAffineQuantization
                           ? static_cast<const TfLiteAffineQuantization*>(
                                 weights->quantization.params)
                           : nullptr;
  // Only per-tensor int8 weights (exactly one scale) take the int8 path; several scales, or any
  // other type, fall to the float path below.
  if (weights->type == kTfLiteInt8 && affine != nullptr &&
      affine->scale != nullptr && affine->scale->size == 1) {
    // An int8 element is one byte, so e.g. 16x8 weights need at least 128 bytes.
    if (weights->dims == nullptr || weights->dims->size != 2 ||
        weights->data.raw == nullptr ||
        weights->bytes < static_cast<size_t>(NumElements(*weights))) {
      return absl::InvalidArgumentError("Malformed int8 LSTM weights.");
    }
    node->operation.type = ToString(OperationType::FULLY_CONNECTED_INT8);
    FullyConnectedInt8Attributes attr;
    int tensor_id;
    RETURN_IF_ERROR(reader->GetTensorId(weights_position, &tensor_id));
    attr.weights.id = tensor_id;
    // The TFLite [outputs, inputs] matrix maps to OHWI(O, 1, 1, I); 16x8 becomes (16, 1, 1, 8).
    attr.weights.shape =
        OHWI(weights->dims->data[0], 1, 1, weights->dims->data[1]);
    attr.weights.data.assign(weights->data.int8,
                             weights->data.int8 + NumElements(*weights));
    attr.scale = affine->scale->data[0];
    // A missing or empty zero-point array gives 0.
    attr.zero_point =
        affine->zero_point != nullptr && affine->zero_point->size > 0
            ? affine->zero_point->data[0]
            : 0;
    if (bias_position != kNoTensor) {
      // A failed bias read is not reported; the node keeps whatever attr.bias then holds.
      reader->ReadTensor(bias_position, &attr.bias).IgnoreError();
    }
    node->operation.attributes = std::move(attr);
    return absl::OkStatus();
  }
  node->operation.type = ToString(OperationType::FULLY_CONNECTED);
  FullyConnectedAttributes attr;
  Tensor<HW, DataType::FLOAT32> read;
  RETURN_IF_ERROR(
      reader->ReadTensor(weights_position, &read, ReadTensorFlags::kSpareTail));
  attr.weights.id = read.id;
  attr.weights.shape = OHWI(read.shape.h, 1, 1, read.shape.w);
  attr.weights.data = std::move(read.data);
  if (bias_position != kNoTensor) {
    reader->ReadTensor(bias_position, &attr.bias).IgnoreError();
  }
  node->operation.attributes = std::move(attr);
  return absl::OkStatus();
}

// Input positions for one gate; peephole and layer_norm_on decide whether peephole_weights and
// layer_norm are read.
struct GateSpec {
  int input_weights;
  int recurrent_weights;
  int peephole_weights;  // kNoTensor: none
  int bias;
  int layer_norm;
  TfLiteFusedActivation activation;
  bool peephole;
  bool layer_norm_on;
};

// The gate computes act(W·x + R·h + p∘state), or with layer normalization act(coeff∘norm(W·x + R·h
// + p∘state) + bias). In both forms, the activation is fused into the last node.
absl::Status BuildLstmGate(GraphFloat32* graph, ObjectReader* reader,
                           const Value* h, const Value* state,
                           const GateSpec& spec, Value** gate) {
  Node* input_fc = graph->NewNode();
  // With layer normalization the bias is added after normalizing, so the input product gets no
  // bias here.
  RETURN_IF_ERROR(GetFullyConnectedNode(
      spec.input_weights, spec.layer_norm_on ? kNoTensor : spec.bias, reader,
      input_fc));
  // Input tensor 0, the step's input, feeds the input product.
  RETURN_IF_ERROR(reader->AddInput(input_fc, 0));
  // Both products and the sum are shaped like the state, one entry per cell.
  Value* a = CreateSimilarValue(graph, state);
  RETURN_IF_ERROR(graph->SetProducer(input_fc->id, a->id));

  Node* recurrent_fc = graph->NewNode();
  RETURN_IF_ERROR(GetFullyConnectedNode(spec.recurrent_weights, kNoTensor,
                                        reader, recurrent_fc));
  Value* b;
  RETURN_IF_ERROR(Wire(graph, recurrent_fc, {h}, state, &b));

  Value* p = nullptr;
  if (spec.peephole) {
    Tensor<Linear, DataType::FLOAT32> weights;
    RETURN_IF_ERROR(reader->ReadTensor(spec.peephole_weights, &weights));
    // The peephole weights are a per-channel constant multiplying the state.
    Node* mul = NewElementwiseNode(graph, OperationType::MUL, weights);
    RETURN_IF_ERROR(Wire(graph, mul, {state}, state, &p));
  }
  Node* add = NewElementwiseNode(graph, OperationType::ADD);
  Value* z;
  if (p != nullptr) {
    RETURN_IF_ERROR(Wire(graph, add, {a, b, p}, state, &z));
  } else {
    RETURN_IF_ERROR(Wire(graph, add, {a, b}, state, &z));
  }
  if (!spec.layer_norm_on) {
    // Without normalization, the activation is fused into the sum node.
    RETURN_IF_ERROR(MaybeFuseActivation(spec.activation, graph, add));
    *gate = z;
    return absl::OkStatus();
  }
  Node* normalization = graph->NewNode();
  normalization->operation.type =
      ToString(OperationType::MEAN_STDDEV_NORMALIZATION);
  Value* n;
  // Normalization is applied to the gate sum z before scaling by the coefficients.
  RETURN_IF_ERROR(Wire(graph, normalization, {z}, z, &n));
  Tensor<Linear, DataType::FLOAT32> coefficients;
  RETURN_IF_ERROR(reader->ReadTensor(spec.layer_norm, &coefficients));
  Node* scale = NewElementwiseNode(graph, OperationType::MUL, coefficients);
  Value* m;
  RETURN_IF_ERROR(Wire(graph, scale, {n}, n, &m));
  Tensor<Linear, DataType::FLOAT32> bias;
  RETURN_IF_ERROR(reader->ReadTensor(spec.bias, &bias));
  Node* bias_add = NewElementwiseNode(graph, OperationType::ADD, bias);
  Value* r;
  RETURN_IF_ERROR(Wire(graph, bias_add, {m}, m, &r));
  RETURN_IF_ERROR(MaybeFuseActivation(spec.activation, graph, bias_add));
  *gate = r;
  return absl::OkStatus();
}

// Clipped to [-clip, clip] when clip > 0 (a NaN clip clips nothing).
absl::Status MaybeClip(GraphFloat32* graph, float clip, Value** value) {
  // The negated test also lets through zero, negatives and NaN unchanged.
  if (!(clip > 0)) return absl::OkStatus();
  // With clip 3, a value of 5 becomes 3 here, and -7 becomes -3 at the MAXIMUM below. *value ends
  // as the clipped value.
  Node* minimum = NewElementwiseNode(graph, OperationType::MINIMUM, clip);
  Value* c1;
  RETURN_IF_ERROR(Wire(graph, minimum, {*value}, *value, &c1));
  Node* maximum = NewElementwiseNode(graph, OperationType::MAXIMUM, -clip);
  return Wire(graph, maximum, {c1}, c1, value);
}

absl::Status BuildCellStateUpdate(GraphFloat32* graph, ObjectReader* reader,
                                  const Value* f, const Value* i,
                                  const Value* g, float cell_clip,
                                  Value** new_cell) {
  Value* c;
  // The cell state is read again from its input position, the same tensor the gates used.
  RETURN_IF_ERROR(reader->ReadValue(kCellStateTensor, &c));
  Node* forget_mul = graph->NewNode();
  forget_mul->operation.type = ToString(OperationType::MUL);
  Value* k;
  // Computes f∘c, then i∘g below, then their sum: the new cell before clipping.
  RETURN_IF_ERROR(Wire(graph, forget_mul, {f, c}, g, &k));
  Node* input_mul = graph->NewNode();
  input_mul->operation.type = ToString(OperationType::MUL);
  Value* u;
  RETURN_IF_ERROR(Wire(graph, input_mul, {i, g}, g, &u));
  Node* add = NewElementwiseNode(graph, OperationType::ADD);
  RETURN_IF_ERROR(Wire(graph, add, {k, u}, g, new_cell));
  return MaybeClip(graph, cell_clip, new_cell);
}

absl::Status BuildOutputStateUpdate(GraphFloat32* graph, ObjectReader* reader,
                                    const Value* h, const Value* o,
                                    const Value* new_cell,
                                    const TfLiteLSTMParams& params,
                                    bool projection, Value** new_output) {
  Node* activation = graph->NewNode();
  // Only sigmoid or tanh can be applied to the new cell; any other fused activation is rejected.
  // The cell gate g instead fuses params.activation through MaybeFuseActivation.
  switch (params.activation) {
    case kTfLiteActSigmoid:
      activation->operation.type = ToString(OperationType::SIGMOID);
      break;
    case kTfLiteActTanh:
      activation->operation.type = ToString(OperationType::TANH);
      break;
    default:
      return absl::InvalidArgumentError(absl::StrCat(
          "Unsupported activation: ", static_cast<int>(params.activation)));
  }
  Value* t;
  RETURN_IF_ERROR(Wire(graph, activation, {new_cell}, new_cell, &t));
  Node* mul = graph->NewNode();
  mul->operation.type = ToString(OperationType::MUL);
  // h' = act(new_cell)∘o, shaped like the cell state.
  RETURN_IF_ERROR(Wire(graph, mul, {t, o}, new_cell, new_output));
  if (!projection) return absl::OkStatus();
  Node* fc = graph->NewNode();
  RETURN_IF_ERROR(
      GetFullyConnectedNode(kProjectionWeights, kProjectionBias, reader, fc));
  // The projection maps h' to the shape of the output state h, with bias from its position if
  // present, then proj_clip applies.
  RETURN_IF_ERROR(Wire(graph, fc, {*new_output}, h, new_output));
  return MaybeClip(graph, params.proj_clip, new_output);
}

absl::Status ParseBasicKernel(const TfLiteNode* tflite_node,
                              const TfLiteLSTMParams& params,
                              GraphFloat32* graph, ObjectReader* reader) {
  // Exactly 5 inputs and 4 outputs are required for the basic kernel.
  if (tflite_node->inputs->size != 5) {
    return absl::InvalidArgumentError("LSTM should have 5 input tensors");
  }
  if (tflite_node->outputs->size != 4) {
    return absl::InvalidArgumentError("LSTM should have 4 output tensors");
  }
  if (params.activation != kTfLiteActTanh) {
    return absl::UnimplementedError("Only TANH activation is supported.");
  }
  // Clip values must be exactly zero; any nonzero value, including NaN, is rejected.
  if (params.cell_clip != 0.0f) {
    return absl::UnimplementedError("cell_clip is not supported.");
  }
  if (params.proj_clip != 0.0f) {
    return absl::UnimplementedError("proj_clip is not supported.");
  }
  Node* concat = graph->NewNode();
  concat->operation.type = ToString(OperationType::CONCAT);
  ConcatAttributes concat_attr;
  concat_attr.axis = Axis::CHANNELS;
  concat->operation.attributes = concat_attr;

  Node* fc = graph->NewNode();
  fc->operation.type = ToString(OperationType::FULLY_CONNECTED);
  FullyConnectedAttributes fc_attr;
  // Weights and bias come from input positions 2 and 3.
  RETURN_IF_ERROR(GetFullyConnectedAttributes(2, 3, reader, &fc_attr));
  fc->operation.attributes = std::move(fc_attr);

  Node* lstm = graph->NewNode();
  lstm->operation.type = ToString(OperationType::LSTM);
  LstmAttributes lstm_attr;
  lstm_attr.kernel_type = LstmKernelType::BASIC;
  lstm->operation.attributes = lstm_attr;

  Value* concat_temp;
  // Outputs 2 and 3 carry the concat result and the fully connected result between the three
  // nodes.
  RETURN_IF_ERROR(reader->ReadValueByTensorIdx(tflite_node->outputs->data[2],
                                               &concat_temp));
  Value* activation_temp;
  RETURN_IF_ERROR(reader->ReadValueByTensorIdx(tflite_node->outputs->data[3],
                                               &activation_temp));
  // Inputs 0 and 1 are concatenated along channels.
  RETURN_IF_ERROR(reader->AddInput(concat, 0));
  RETURN_IF_ERROR(reader->AddInput(concat, 1));
  RETURN_IF_ERROR(graph->SetProducer(concat->id, concat_temp->id));
  RETURN_IF_ERROR(graph->AddConsumer(fc->id, concat_temp->id));
  RETURN_IF_ERROR(graph->SetProducer(fc->id, activation_temp->id));
  RETURN_IF_ERROR(graph->AddConsumer(lstm->id, activation_temp->id));
  // The LSTM node reads the fully connected result and input 4. It writes outputs 1 and 0, added
  // in that order.
  RETURN_IF_ERROR(reader->AddInput(lstm, 4));
  RETURN_IF_ERROR(reader->AddOutput(lstm, 1));
  return reader->AddOutput(lstm, 0);
}

}  // namespace

absl::Status ParseLSTMAttributes(
    const TfLiteNode* tflite_node, const TfLiteRegistration*,
    GraphFloat32* graph, ObjectReader* reader, const TfLiteLSTMParams* params,
    absl::flat_hash_map<int, ValueId>* new_variable_input_values) {
  // Without input-to-input weights, the input gate is derived from the forget gate.
  const bool coupled = !HasTensor(tflite_node, kInputToInputWeights);
  const bool peephole = HasTensor(tflite_node, kCellToForgetWeights);
  const bool projection = HasTensor(tflite_node, kProjectionWeights);
  const bool layer_norm = HasTensor(tflite_node, kForgetLayerNormCoefficients);

  Value* c;
  RETURN_IF_ERROR(reader->ReadValue(kCellStateTensor, &c));
  // Only a batch of 1 is accepted.
  if (c->tensor.shape.b != 1) {
    return absl::InvalidArgumentError(
        "Batched execution is not supported for LSTM");
  }
  Value* h;
  RETURN_IF_ERROR(reader->ReadValue(kOutputStateTensor, &h));

  Value* f;
  // Forget gate: input weights 2, recurrent weights 6, bias 13, sigmoid.
  RETURN_IF_ERROR(BuildLstmGate(
      graph, reader, h, c,
      {2, 6, kCellToForgetWeights, 13, kForgetLayerNormCoefficients,
       kTfLiteActSigmoid, peephole, layer_norm},
      &f));
  Value* i;
  if (coupled) {
    // Setting runtime_tensor_is_second marks the run-time tensor as the second operand, giving i =
    // 1 - f; e.g. f = 0.3 gives i = 0.7.
    Node* subtract = NewElementwiseNode(graph, OperationType::SUBTRACT, 1.0f);
    subtract->operation.TryGetAttributes<ElementwiseAttributes>()
        ->runtime_tensor_is_second = true;
    RETURN_IF_ERROR(Wire(graph, subtract, {f}, f, &i));
  } else {
    RETURN_IF_ERROR(BuildLstmGate(
        graph, reader, h, c,
        {kInputToInputWeights, kRecurrentToInputWeights, kCellToInputWeights,
         kInputGateBias, kInputLayerNormCoefficients, kTfLiteActSigmoid,
         peephole, layer_norm},
        &i));
  }
  Value* g;
  // The cell gate has no peephole. It uses the node's own activation and reads positions 3, 7, 14
  // and 22.
  RETURN_IF_ERROR(BuildLstmGate(
      graph, reader, h, c,
      {3, 7, kNoTensor, 14, 22, params->activation, false, layer_norm}, &g));
  Value* new_cell;
  RETURN_IF_ERROR(BuildCellStateUpdate(graph, reader, f, i, g,
                                       params->cell_clip, &new_cell));
  Value* o;
  // The output gate's peephole multiplies the new cell state, so it must follow
  // BuildCellStateUpdate.
  RETURN_IF_ERROR(BuildLstmGate(graph, reader, h, new_cell,
                                {4, 8, kCellToOutputWeights, 15, 23,
                                 kTfLiteActSigmoid, peephole, layer_norm},
                                &o));
  Value* new_output;
  RETURN_IF_ERROR(BuildOutputStateUpdate(graph, reader, h, o, new_cell, *params,
                                         projection, &new_output));
  // A COPY writes the node's output 0, leaving new_output as its own value for the state map.
  Node* copy = graph->NewNode();
  copy->operation.type = ToString(OperationType::COPY);
  RETURN_IF_ERROR(graph->AddConsumer(copy->id, new_output->id));
  RETURN_IF_ERROR(reader->AddOutput(copy, 0));

  // The map then holds position 19 with the new cell id and position 18 with the new output id.
  new_variable_input_values->clear();
  (*new_variable_input_values)[kCellStateTensor] = new_cell->id;
  (*new_variable_input_values)[kOutputStateTensor] = new_output->id;
  return absl::OkStatus();
}

absl::Status LSTMOperationParser::IsSupported(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration) {
  // Versions above 4 are rejected before the delegate compatibility check runs.
  RETURN_IF_ERROR(CheckMaxSupportedOpVersion(registration, 4));
  return tflite::CheckGpuDelegateCompatibility(context, tflite_node,
                                               registration);
}

absl::Status LSTMOperationParser::Parse(const TfLiteNode* tflite_node,
                                        const TfLiteRegistration* registration,
                                        GraphFloat32* graph,
                                        ObjectReader* reader) {
  const TfLiteLSTMParams* params;
  RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &params));
  // Any kernel type other than full goes through the basic-kernel path.
  if (params->kernel_type == kTfLiteLSTMFullKernel) {
    return ParseLSTMAttributes(tflite_node, registration, graph, reader, params,
                               &new_variable_input_values_);
  }
  return ParseBasicKernel(tflite_node, *params, graph, reader);
}

// Holds the result of the most recent full-kernel Parse on this parser; a basic-kernel parse
// leaves it unchanged. A copy is returned.
absl::flat_hash_map<int, ValueId>
LSTMOperationParser::GetNewValueIdsForVariableInputNodes() {
  return new_variable_input_values_;
}

}  // namespace sorvane
