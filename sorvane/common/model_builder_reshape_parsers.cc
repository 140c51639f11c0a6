// Reduction and regrouping parsers: MEAN, the reduce family, RESHAPE, PACK,
// UNPACK, SPLIT, SPLIT_V, TILE and SPACE_TO_DEPTH. Where TFLite changes the
// rank, an explicit "reshape" node is inserted: the engine changes no shape
// implicitly.

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_data.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/common/model_builder_helper.h"
#include "sorvane/common/model_builder_layout_parsers.h"
#include "sorvane/common/model_builder_parsers.h"
#include "sorvane/common/object_reader.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// The values of constant int32 input `index`; anything else would be read
// as garbage.
absl::Status ReadConstantInt32s(const ObjectReader* reader, int index,
                                std::vector<int32_t>* values) {
  // Input `index` must be a read-only mapped (kTfLiteMmapRo) int32 tensor with a data pointer; any
  // other input is rejected before its bytes are touched.
  const TfLiteTensor* t = reader->GetInputTensor(index);
  if (t == nullptr || t->allocation_type != kTfLiteMmapRo ||
      t->type != kTfLiteInt32 || t->data.raw == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("Input ", index, " must be a constant int32 tensor."));
  }
  // The element count comes from the shape, and the buffer must hold at least that many int32s:
  // for shape [3], 12 bytes are needed, so a tensor of 8 bytes fails here instead of being read
  // past its end.
  const int64_t n = NumElements(*t);
  if (n < 0 || static_cast<size_t>(n) * sizeof(int32_t) > t->bytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("Input ", index, " holds fewer values than its shape."));
  }
  // The count has already been checked against the buffer size, so the copy reads only bytes the
  // tensor owns; a zero-element tensor gives an empty vector.
  values->resize(n);
  std::memcpy(values->data(), t->data.raw, n * sizeof(int32_t));
  return absl::OkStatus();
}

// A constant of rank 1 to 4 in the engine's BHWC mapping of its rank.
absl::Status ReadConstantAsBhwc(const ObjectReader* reader, int index,
                                Tensor<BHWC, DataType::FLOAT32>* tensor) {
  const TfLiteTensor* t = reader->GetInputTensor(index);
  // Only read-only mapped tensors are accepted, since the data is copied once into a constant
  // while the graph is built.
  if (t == nullptr || t->allocation_type != kTfLiteMmapRo) {
    return absl::InvalidArgumentError(
        absl::StrCat("Input ", index, " is neither a value nor a constant."));
  }
  // The BHWC shape comes from the tensor's own rank, and the data buffer is sized from it before
  // the copy fills it.
  RETURN_IF_ERROR(ExtractTensorShape(*t, &tensor->shape));
  tensor->data.resize(tensor->shape.DimensionsProduct());
  RETURN_IF_ERROR(CreateVectorCopyData(*t, tensor->data.data()));
  // The constant takes the TFLite tensor index as its id, so the constant node made from it refers
  // back to that tensor.
  tensor->id = reader->node()->inputs->data[index];
  return absl::OkStatus();
}

// Reads the reduction axes from constant input 1 and maps each index to an Axis against the rank
// of data input 0; the set merges duplicates, so axes [1, 1] yield one axis.
absl::Status ReadAxes(const ObjectReader* reader, std::set<Axis>* dims) {
  std::vector<int32_t> axes;
  RETURN_IF_ERROR(ReadConstantInt32s(reader, 1, &axes));
  const TfLiteTensor* data = reader->GetInputTensor(0);
  if (data == nullptr) return absl::InvalidArgumentError("No data input.");
  for (int32_t index : axes) {
    Axis axis;
    RETURN_IF_ERROR(ExtractAxisFromIndex(*data, index, &axis));
    dims->insert(axis);
  }
  return absl::OkStatus();
}

// Only the four BHWC axes change; any other leaves the shape.
void SetAxisToOne(Axis axis, BHWC* shape) {
  switch (axis) {
    case Axis::BATCH:
      shape->b = 1;
      break;
    case Axis::HEIGHT:
      shape->h = 1;
      break;
    case Axis::WIDTH:
      shape->w = 1;
      break;
    case Axis::CHANNELS:
      shape->c = 1;
      break;
    default:
      break;
  }
}

// The node is created with no inputs or outputs; each caller wires its input value and output
// value itself.
Node* NewReshapeNode(GraphFloat32* graph, const BHWC& new_shape) {
  Node* node = graph->NewNode();
  node->operation.type = ToString(OperationType::RESHAPE);
  ReshapeAttributes attr;
  attr.new_shape = new_shape;
  node->operation.attributes = attr;
  return node;
}

// The new value has the element type of `like` and the given shape, but no producer or consumer
// until the caller sets them.
Value* NewValueLike(GraphFloat32* graph, const Value& like, const BHWC& shape) {
  Value* value = graph->NewValue();
  value->tensor.type = like.tensor.type;
  value->tensor.shape = shape;
  return value;
}

// An identity "reshape" of input `input` to the node's first output.
absl::Status ParseIdentity(GraphFloat32* graph, ObjectReader* reader,
                           int input) {
  // The target shape is left empty at first because the output value's shape is known only once
  // AddOutputs has bound the TFLite output.
  Node* node = NewReshapeNode(graph, BHWC());
  RETURN_IF_ERROR(reader->AddInput(node, input));
  RETURN_IF_ERROR(reader->AddOutputs(node));
  // The reshape's target is the output's own shape, so the node only passes the data on unchanged.
  node->operation.TryGetAttributes<ReshapeAttributes>()->new_shape =
      graph->FindOutputs(node->id)[0]->tensor.shape;
  return absl::OkStatus();
}

// MEAN and the reduce family. Without keep_dims the reduction writes the
// input's shape with the reduced axes at 1 and a reshape gives the TFLite
// output's shape: the engine's reductions keep the rank.
template <typename Attributes>
class ReduceOperationParser : public CheckedParser {
 public:
  explicit ReduceOperationParser(OperationType type)
      : CheckedParser(0), type_(type) {}

  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    node->operation.type = ToString(type_);
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    const TfLiteReducerParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    Attributes attr;
    RETURN_IF_ERROR(ReadAxes(reader, &attr.dims));
    node->operation.attributes = attr;
    // With keep_dims the TFLite output already has the reduction's rank, so the output is bound
    // directly and no reshape is needed.
    if (tf_options->keep_dims) return reader->AddOutputs(node);

    // Example: input 1x4x4x8 reduced over HEIGHT and WIDTH gives 1x1x1x8, which the reshape then
    // turns into the BHWC form of the TFLite output's shape.
    const Value* input = graph->FindInputs(node->id)[0];
    BHWC reduced = input->tensor.shape;
    for (Axis axis : attr.dims) SetAxisToOne(axis, &reduced);
    const TfLiteTensor* output = reader->GetOutputTensor(0);
    if (output == nullptr) return absl::InvalidArgumentError("No output.");
    BHWC output_shape;
    RETURN_IF_ERROR(ExtractTensorShape(*output, &output_shape));
    Node* reshape = NewReshapeNode(graph, output_shape);
    Value* value = NewValueLike(graph, *input, reduced);
    // The reduction writes into this intermediate value, not into the TFLite output; the reshape
    // consumes it, and only the reshape is bound to output 0.
    RETURN_IF_ERROR(graph->SetProducer(node->id, value->id));
    RETURN_IF_ERROR(graph->AddConsumer(reshape->id, value->id));
    return reader->AddOutputs(reshape);
  }

 private:
  OperationType type_;
};

class ReshapeOperationParser : public CheckedParser {
 public:
  ReshapeOperationParser() : CheckedParser(1) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    return ParseIdentity(graph, reader, 0);
  }
};

class PackOperationParser : public CheckedParser {
 public:
  PackOperationParser() : CheckedParser(0) {}
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    // Packing a single tensor changes only the rank, so an identity reshape stands in for the
    // concat.
    if (tflite_node->inputs->size == 1) return ParseIdentity(graph, reader, 0);
    const TfLitePackParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    std::vector<Value*> inputs;
    for (int i = 0; i < tflite_node->inputs->size; ++i) {
      Value* value;
      // An input that is not a graph value is read as a constant and turned into a constant node,
      // so that every input the concat takes is a value.
      if (!reader->ReadValue(i, &value).ok()) {
        Tensor<BHWC, DataType::FLOAT32> tensor;
        RETURN_IF_ERROR(ReadConstantAsBhwc(reader, i, &tensor));
        RETURN_IF_ERROR(NewConstNode(std::move(tensor), graph, &value));
      }
      inputs.push_back(value);
    }
    const TfLiteTensor* output = reader->GetOutputTensor(0);
    if (output == nullptr) return absl::InvalidArgumentError("No output.");
    Axis axis;
    RETURN_IF_ERROR(ExtractAxisFromIndex(*output, tf_options->axis, &axis));
    BHWC required;
    RETURN_IF_ERROR(ExtractTensorShape(*output, &required));
    // Each packed input must have the output's shape with the pack axis at 1: packing three [2,3]
    // tensors on axis 0 gives [3,2,3], so each input must be [1,2,3] before the concat.
    SetAxisToOne(axis, &required);
    for (Value*& input : inputs) {
      // A reshape is inserted only for inputs whose shape differs, and the vector entry is
      // replaced so the concat consumes the reshaped value.
      if (input->tensor.shape == required) continue;
      Node* reshape = NewReshapeNode(graph, required);
      RETURN_IF_ERROR(graph->AddConsumer(reshape->id, input->id));
      Value* reshaped = NewValueLike(graph, *input, required);
      RETURN_IF_ERROR(graph->SetProducer(reshape->id, reshaped->id));
      input = reshaped;
    }
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::CONCAT);
    RETURN_IF_ERROR(reader->AddOutputs(node));
    // Inputs are attached in the order of the TFLite inputs, which sets the order of the slices
    // along the axis.
    for (const Value* input : inputs) {
      RETURN_IF_ERROR(graph->AddConsumer(node->id, input->id));
    }
    ConcatAttributes attr;
    attr.axis = axis;
    node->operation.attributes = attr;
    return absl::OkStatus();
  }
};

class UnpackOperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext*, const TfLiteNode*,
                           const TfLiteRegistration*) final {
    // Every UNPACK node is accepted here; failures surface only from Parse.
    return absl::OkStatus();
  }
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    const TfLiteUnpackParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    // With num 1 the single output is the input with one axis dropped, so an identity reshape
    // covers it.
    if (tf_options->num == 1) return ParseIdentity(graph, reader, 0);
    const TfLiteTensor* input = reader->GetInputTensor(0);
    if (input == nullptr) return absl::InvalidArgumentError("No input.");
    BHWC part;
    RETURN_IF_ERROR(ExtractTensorShape(*input, &part));
    Axis axis;
    RETURN_IF_ERROR(ExtractAxisFromIndex(*input, tf_options->axis, &axis));
    // `part` is the shape each slice has in the input's rank: the input shape with the unpacked
    // axis set to 1.
    SetAxisToOne(axis, &part);
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::SPLIT);
    SplitAttributes attr;
    attr.axis = axis;
    node->operation.attributes = attr;
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    const Value* input_value = graph->FindInputs(node->id)[0];
    // Outputs are produced in TFLite output order; an output whose shape already equals `part` is
    // bound to the split directly, and any other gets an intermediate value of shape `part`
    // followed by a reshape to the output's shape.
    for (int i = 0; i < tflite_node->outputs->size; ++i) {
      const TfLiteTensor* output = reader->GetOutputTensor(i);
      if (output == nullptr) return absl::InvalidArgumentError("No output.");
      BHWC shape;
      RETURN_IF_ERROR(ExtractTensorShape(*output, &shape));
      if (shape == part) {
        RETURN_IF_ERROR(reader->AddOutput(node, i));
        continue;
      }
      Value* value = NewValueLike(graph, *input_value, part);
      RETURN_IF_ERROR(graph->SetProducer(node->id, value->id));
      Node* reshape = NewReshapeNode(graph, shape);
      RETURN_IF_ERROR(graph->AddConsumer(reshape->id, value->id));
      RETURN_IF_ERROR(reader->AddOutput(reshape, i));
    }
    return absl::OkStatus();
  }
};

// SPLIT reads (axis, data), SPLIT_V (data, sizes, axis); the parts' sizes
// come from the output values.
class SplitOperationParser : public CheckedParser {
 public:
  SplitOperationParser(int data_input, int axis_input)
      : CheckedParser(0), data_input_(data_input), axis_input_(axis_input) {}
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    // Both records are one int, the number of parts.
    const TfLiteSplitParams* tf_options;
    // With one part the single output is the whole data input, so an identity reshape is used
    // instead of a split.
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    if (tf_options->num_splits == 1) {
      return ParseIdentity(graph, reader, data_input_);
    }
    std::vector<int32_t> axis_index;
    // Only the first element of the axis tensor is used; an empty axis tensor is rejected below.
    RETURN_IF_ERROR(ReadConstantInt32s(reader, axis_input_, &axis_index));
    const TfLiteTensor* data = reader->GetInputTensor(data_input_);
    if (data == nullptr || axis_index.empty()) {
      return absl::InvalidArgumentError("No data or no axis.");
    }
    SplitAttributes attr;
    RETURN_IF_ERROR(ExtractAxisFromIndex(*data, axis_index[0], &attr.axis));
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::SPLIT);
    node->operation.attributes = attr;
    RETURN_IF_ERROR(reader->AddInput(node, data_input_));
    return reader->AddOutputs(node);
  }

 private:
  // Index of the tensor to be split.
  int data_input_;
  // Index of the constant int32 tensor holding the split axis.
  int axis_input_;
};

class TileOperationParser : public CheckedParser {
 public:
  TileOperationParser() : CheckedParser(0) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node;
    // No attributes are set on the TILE node, and no input other than the data is read by this
    // parser.
    return AddUnaryNode(OperationType::TILE, graph, reader, &node);
  }
};

class SpaceToDepthOperationParser : public CheckedParser {
 public:
  SpaceToDepthOperationParser() : CheckedParser(2) {}
  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    // The node is built and wired before its attributes are set, so a failure to read the builtin
    // data still leaves the node in the graph.
    Node* node;
    RETURN_IF_ERROR(
        AddUnaryNode(OperationType::SPACE_TO_DEPTH, graph, reader, &node));
    const TfLiteSpaceToDepthParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    SpaceToDepthAttributes attr;
    // The block size is copied as given, with no check on its value.
    attr.block_size = tf_options->block_size;
    node->operation.attributes = attr;
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<TFLiteOperationParser> NewMeanParser() {
  // MEAN keeps its own attribute type; the other reductions share ReduceAttributes and differ only
  // in `type`.
  return std::make_unique<ReduceOperationParser<MeanAttributes>>(
      OperationType::MEAN);
}
std::unique_ptr<TFLiteOperationParser> NewReduceParser(OperationType type) {
  return std::make_unique<ReduceOperationParser<ReduceAttributes>>(type);
}
std::unique_ptr<TFLiteOperationParser> NewReshapeParser() {
  return std::make_unique<ReshapeOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewPackParser() {
  return std::make_unique<PackOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewUnpackParser() {
  return std::make_unique<UnpackOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewSplitParser() {
  // SPLIT takes its axis from input 0 and its data from input 1.
  return std::make_unique<SplitOperationParser>(1, 0);
}
std::unique_ptr<TFLiteOperationParser> NewSplitVParser() {
  // SPLIT_V takes data from input 0 and its axis from input 2; the sizes at input 1 are not read,
  // since the parts come from the output shapes.
  return std::make_unique<SplitOperationParser>(0, 2);
}
std::unique_ptr<TFLiteOperationParser> NewTileParser() {
  return std::make_unique<TileOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewSpaceToDepthParser() {
  return std::make_unique<SpaceToDepthOperationParser>();
}

}  // namespace sorvane
