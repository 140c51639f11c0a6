/*
 * Imports a TensorFlow Lite model into the engine's GraphFloat32, with or without fusions, writes
 * that graph back out as a new TensorFlow Lite model, and runs the result single-threaded on the
 * runtime's CPU kernels, so the road's outputs show what the imported graph computes. Exporter
 * does the writing. It handles model inputs first, dequantizing them where needed and reshaping
 * them into 4-D graph tensors. It then writes constant nodes, then every other node, then the
 * outputs, which are reshaped and quantized again where the model's outputs are quantized.
 * WriteNode dispatches on the operation type through WriteLayoutNode, WriteModelSpecificNode and
 * WriteCustomNode; the last returns Unimplemented for any type none of them writes. All writers
 * share tensors_, which maps graph value ids to tensor indices, and consts_, which numbers the
 * names of new tensors.
 */
#include "sorvane/testing/reexport.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/model.h"
#include "compat/tflite/schema/schema_generated.h"
#include "flatbuffers/flexbuffers.h"
#include "operations/cpu/registrations.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tavoro/keep_if_max_2d.h"
#include "sorvane/common/tavoro/landmarks_to_transform_matrix.h"
#include "sorvane/common/tavoro/roi_to_transform_matrix.h"
#include "sorvane/common/tavoro/transform_landmarks.h"
#include "sorvane/common/tavoro/transform_tensor_bilinear.h"
#include "sorvane/testing/oracle/road.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {
namespace {

namespace tfl = ::tflite;
using ::orvanta::model_tools::ModelEditor;

// Engine data types the export can give a tensor; any other type fails TensorFor, and through it
// the whole export, with Unimplemented.
absl::StatusOr<tfl::TensorType> ToTfLiteType(DataType type) {
  switch (type) {
    case DataType::FLOAT32:
      return tfl::TensorType_FLOAT32;
    case DataType::FLOAT16:
      return tfl::TensorType_FLOAT16;
    case DataType::INT32:
      return tfl::TensorType_INT32;
    case DataType::INT64:
      return tfl::TensorType_INT64;
    case DataType::INT8:
      return tfl::TensorType_INT8;
    case DataType::UINT8:
      return tfl::TensorType_UINT8;
    case DataType::BOOL:
      return tfl::TensorType_BOOL;
    default:
      return absl::UnimplementedError(
          absl::StrCat("Cannot write values of type ", ToString(type)));
  }
}

// Every graph value is written as a 4-D tensor in b, h, w, c order; tensors of other ranks reach
// it only through the RESHAPE operators Export and the writers add.
std::vector<int> Dims(const BHWC& s) { return {s.b, s.h, s.w, s.c}; }

template <typename T>
const T* Attr(const Node* node) {
  // The attributes if the node's operation holds a T, else null; callers such as WriteKeepIfMax
  // and WriteRelu rely on the null to reject a node.
  return node->operation.TryGetAttributes<T>();
}

// The first `n` elements (tensors may carry a spare tail).
std::vector<float> Head(const std::vector<float>& data, int64_t n) {
  // Copies min(n, size) values and pads the rest with zeros: 5 values with n = 3 give the first 3,
  // and 2 values with n = 4 give those 2 then two zeros, so an empty bias becomes an all-zero
  // bias.
  std::vector<float> head(data.begin(),
                          data.begin() + std::min<int64_t>(n, data.size()));
  head.resize(n, 0.0f);
  return head;
}

// The CPU kernels of the custom operations the road writes; the import
// resolves the model's own custom operations with them too.
struct CustomKernel {
  // Operator code as the model names it; several entries share a name and differ only in version.
  const char* name;
  int version;
  // Called to obtain the kernel each time a resolver or RegisterCustomOperator needs it.
  TfLiteRegistration* (*registration)();
};
namespace toolkit = ::research::nubrix::tflite_operations::regular_tflite;
namespace framework = ::orvanta::tflite_operations;
// ImportModel's resolver and RegisterReexportRoad both read this table, so each name and version
// WriteCustomNode writes must appear here or the exported model cannot be resolved when it is run.
constexpr CustomKernel kCustomKernels[] = {
    {"MaxPoolingWithArgmax2D", 1, toolkit::RegisterMaxPoolingWithArgmax2D},
    {"MaxUnpooling2D", 1, toolkit::RegisterMaxUnpooling2D},
    {"Convolution2DTransposeBias", 1,
     toolkit::RegisterConvolution2DTransposeBias},
    {"RoIToTransformMatrix", 1, toolkit::RegisterRoIToTransformMatrixV1},
    {"RoIToTransformMatrix", 2, toolkit::RegisterRoIToTransformMatrixV2},
    {"TransformTensor", 1, framework::RegisterTransformTensorBilinearV1},
    {"TransformTensorBilinear", 2,
     framework::RegisterTransformTensorBilinearV2},
    {"TransformLandmarks", 1, framework::RegisterTransformLandmarksV1},
    {"TransformLandmarks", 2, framework::RegisterTransformLandmarksV2},
    {"Landmarks2TransformMatrix", 1,
     framework::RegisterLandmarksToTransformMatrixV1},
    {"Landmarks2TransformMatrix", 2,
     framework::RegisterLandmarksToTransformMatrixV2},
    {"KeepIfMax2D", 1,
     ::research::nubrix::tflite_operations::RegisterKeepIfMax2D},
    {"Resampler", 1, framework::RegisterResampler},
};

// The root map of custom options whose entries `write` adds.
template <typename Write>
std::vector<uint8_t> FlexMap(Write write) {
  // The custom operators here read their options as one flexbuffer map; Finish must follow the
  // closed Map before the buffer is read.
  flexbuffers::Builder fbb;
  fbb.Map([&] { write(fbb); });
  fbb.Finish();
  return fbb.GetBuffer();
}

// Writes `values` as a typed int vector under `key`, for options the kernels read as lists of
// integers.
void IntVector(flexbuffers::Builder& fbb, const char* key,
               const std::vector<int32_t>& values) {
  fbb.TypedVector(key, [&] {
    for (int32_t v : values) fbb.Int(v);
  });
}

// Pairs laid out one after the other: {(0, 5), (2, 7)} gives {0, 5, 2, 7}.
std::vector<int32_t> Flatten(
    const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  std::vector<int32_t> flat;
  for (const auto& [a, b] : pairs) {
    flat.push_back(a);
    flat.push_back(b);
  }
  return flat;
}

// Holds the graph by reference, so the graph must outlive the Exporter. `original_` supplies the
// source subgraph's input and output order, types, shapes, quantization and variable flags. `m_`
// is the model being built; it is never cleared, so one Exporter writes one model.
class Exporter {
 public:
  Exporter(const GraphFloat32& graph, ModelEditor original)
      : graph_(graph), original_(std::move(original)) {}

  // Inputs, then constants, then all other nodes, then outputs; each writer looks up or creates
  // tensors through TensorFor, so a value read before it is produced still gets a single tensor.
  absl::StatusOr<std::string> Export() {
    const tfl::SubGraphT& source = original_.subgraph();
    std::vector<int> model_inputs, model_outputs;
    // Counts inputs and then outputs in one sequence: with 2 inputs and 1 output the positions are
    // 0, 1 and 2. FindModelValue uses the position as a value id when a quantized tensor has no
    // value of its own.
    int position = 0;
    for (int index : source.inputs) {
      const Value* value = FindValue(index, /*input=*/true, position++);
      if (value == nullptr) {
        return absl::UnimplementedError("A model input has no graph value");
      }
      // The exported input keeps the source tensor's type and shape, so callers feed it exactly as
      // they would feed the source model.
      const int input =
          m_.AddTensor(absl::StrCat("in", index), source.tensors[index]->type,
                       source.tensors[index]->shape);
      model_inputs.push_back(input);
      ASSIGN_OR_RETURN(const int internal, TensorFor(value));
      // A quantized input is first dequantized to float; the float tensor is then reshaped to the
      // graph value's 4-D shape, so an input of shape [1, 10] can feed a 1x1x1x10 value.
      Reshape(Dequantized(index, input), internal, Dims(value->tensor.shape));
    }
    // Constants first: parsers add constant nodes after the node that
    // reads them.
    for (bool constants : {true, false}) {
      // A const node's output is mapped to its constant only when that node is written. A reader
      // written earlier would already hold a plain tensor from TensorFor, and the constant would
      // feed nothing, so constants go in the first pass.
      for (const Node* node : graph_.nodes()) {
        const std::string& type = node->operation.type;
        // Densify nodes carry constant data too, so they count as constants here.
        if ((type == "const" || type == "densify") == constants) {
          RETURN_IF_ERROR(WriteNode(node));
        }
      }
    }
    for (int index : source.outputs) {
      const Value* value = FindValue(index, /*input=*/false, position++);
      if (value == nullptr) {
        return absl::UnimplementedError("A model output has no graph value");
      }
      // The output's graph tensor already exists when a node produced it; otherwise TensorFor
      // creates one, which then holds no computed data.
      ASSIGN_OR_RETURN(const int internal, TensorFor(value));
      const tfl::TensorT& original = *source.tensors[index];
      const int output = m_.AddTensor(absl::StrCat("out", index), original.type,
                                      original.shape);
      if (IsQuantized(original)) {
        // The graph computes in float: quantized outputs are quantized
        // again, with the model's parameters.
        CopyQuantization(original, output);
        const int reshaped =
            m_.AddTensor(absl::StrCat("out", index, "f"),
                         tfl::TensorType_FLOAT32, original.shape);
        Reshape(internal, reshaped, original.shape);
        m_.AddOperator(tfl::BuiltinOperator_QUANTIZE, {reshaped}, {output});
      } else {
        // Unquantized outputs take the graph tensor reshaped straight to the source shape.
        Reshape(internal, output, original.shape);
      }
      model_outputs.push_back(output);
    }
    // Inputs and outputs are set only after all operators exist, in the source model's order.
    m_.SetInputs(model_inputs);
    m_.SetOutputs(model_outputs);
    return m_.Serialize();
  }

 private:
  const Value* FindValue(int ref, bool input, int position) {
    // Looks the tensor index up in the source subgraph; see FindModelValue for which value wins
    // when several share it.
    return FindModelValue(graph_, original_.subgraph(), ref, input, position);
  }

  static bool IsQuantized(const tfl::TensorT& t) {
    // Only 8-bit tensors with at least one scale count; a uint8 tensor without quantization
    // parameters is written and read unchanged.
    return (t.type == tfl::TensorType_UINT8 ||
            t.type == tfl::TensorType_INT8) &&
           t.quantization != nullptr && !t.quantization->scale.empty();
  }

  void CopyQuantization(const tfl::TensorT& from, int to) {
    // Copies the scales, zero points and quantized dimension, so per-axis parameters carry over as
    // they stand.
    m_.SetQuantization(to, from.quantization->scale,
                       from.quantization->zero_point,
                       from.quantization->quantized_dimension);
  }

  // Model input `index` (exported as `input`) as float.
  int Dequantized(int index, int input) {
    // An unquantized input is returned as it is. Otherwise the exported input receives the source
    // parameters and feeds a DEQUANTIZE into a float tensor "in<index>f", which the caller
    // reshapes.
    const tfl::TensorT& original = *original_.subgraph().tensors[index];
    if (!IsQuantized(original)) return input;
    CopyQuantization(original, input);
    const int real = m_.AddTensor(absl::StrCat("in", index, "f"),
                                  tfl::TensorType_FLOAT32, original.shape);
    m_.AddOperator(tfl::BuiltinOperator_DEQUANTIZE, {input}, {real});
    return real;
  }

  absl::StatusOr<int> TensorFor(const Value* value) {
    // One tensor per graph value: the first call creates it, named "v<id>" with the value's type
    // and 4-D shape, and later calls return the same index.
    auto it = tensors_.find(value->id);
    if (it != tensors_.end()) return it->second;
    ASSIGN_OR_RETURN(const tfl::TensorType type,
                     ToTfLiteType(value->tensor.type));
    const int t = m_.AddTensor(absl::StrCat("v", value->id), type,
                               Dims(value->tensor.shape));
    tensors_[value->id] = t;
    // A state the model keeps between runs (an LSTM's) stays a variable,
    // zero before the first run.
    const auto& originals = original_.subgraph().tensors;
    // Values the import added may carry a ref outside the source tensors, hence the range check
    // before indexing.
    const int ref = static_cast<int>(value->tensor.ref);
    // Only a value that no node produces, and whose source tensor is a variable, stays a variable;
    // a produced value stays an ordinary tensor.
    if (ref >= 0 && ref < static_cast<int>(originals.size()) &&
        originals[ref]->is_variable &&
        graph_.FindProducer(value->id) == nullptr) {
      m_.subgraph().tensors[t]->is_variable = true;
    }
    return t;
  }

  // Float constant named "c<n>"; `consts_` is shared with the other writers' new tensors, so names
  // with the same prefix never repeat.
  int Const(std::vector<int> shape, const std::vector<float>& data) {
    return m_.AddConstTensor(absl::StrCat("c", consts_++),
                             tfl::TensorType_FLOAT32, std::move(shape), data);
  }
  // Int32 constants, used for shapes, axes, paddings, sizes and multiples.
  int ConstInt(std::vector<int> shape, const std::vector<int32_t>& data) {
    return m_.AddConstTensor(absl::StrCat("c", consts_++),
                             tfl::TensorType_INT32, std::move(shape), data);
  }

  // Writes the target shape both in the options and as a 1-D int32 input: shape {1, 4, 4} gives a
  // constant of shape [3] holding 1, 4, 4.
  void Reshape(int from, int to, const std::vector<int>& shape) {
    tfl::ReshapeOptionsT o;
    o.new_shape = shape;
    tfl::BuiltinOptionsUnion u;
    u.Set(std::move(o));
    m_.AddOperator(tfl::BuiltinOperator_RESHAPE,
                   {from, ConstInt({static_cast<int>(shape.size())}, shape)},
                   {to}, std::move(u));
  }

  // SAME, VALID, or VALID after an explicit zero PAD (convolutions only).
  absl::StatusOr<tfl::Padding> PaddingFor(const Padding2D& padding,
                                          const Padding2D& same, int* input,
                                          const BHWC& shape, bool may_pad) {
    // `same` is the padding the engine computes for SAME, so only an exact match is written as
    // SAME.
    if (padding == same) return tfl::Padding_SAME;
    const Padding2D zero{HW(0, 0), HW(0, 0)};
    if (padding == zero) return tfl::Padding_VALID;
    // Pooling passes may_pad false, since zero-filled cells would enter a max or an average; such
    // padding is refused instead.
    if (!may_pad) return absl::UnimplementedError("Cannot write this padding");
    const HW& p = padding.prepended;
    const HW& a = padding.appended;
    // For input 1x5x5x3 with prepended (1, 1) and appended (2, 0), the padded tensor is 1x8x6x3
    // and the paddings constant is {0, 0, 1, 2, 1, 0, 0, 0}.
    const int padded = m_.AddTensor(
        absl::StrCat("pad", consts_++), tfl::TensorType_FLOAT32,
        {shape.b, shape.h + p.h + a.h, shape.w + p.w + a.w, shape.c});
    m_.AddOperator(tfl::BuiltinOperator_PAD,
                   {*input, ConstInt({4, 2}, {0, 0, p.h, a.h, p.w, a.w, 0, 0})},
                   {padded});
    *input = padded;
    // The caller's input now refers to the padded tensor, so the convolution reads it with VALID
    // padding.
    return tfl::Padding_VALID;
  }

  absl::Status WriteNode(const Node* node) {
    const std::string& type = node->operation.type;
    const std::vector<Value*> ins = graph_.FindInputs(node->id);
    const std::vector<Value*> outs = graph_.FindOutputs(node->id);
    // A node without outputs has nothing to write and adds no operator.
    if (outs.empty()) return absl::OkStatus();
    std::vector<int> in_t, out_t;
    // Output tensors are created before the inputs are read, so a const node's output can be
    // remapped below without touching its inputs.
    for (const Value* v : outs) {
      ASSIGN_OR_RETURN(const int t, TensorFor(v));
      out_t.push_back(t);
    }
    // Constants are tensors, not operators.
    const Tensor<BHWC, DataType::FLOAT32>* constant = nullptr;
    if (const auto* c = Attr<ConstTensorAttributes>(node))
      constant = &c->tensor;
    if (const auto* d = Attr<DensifyAttributes>(node)) constant = &d->tensor;
    if (type == "const" || type == "densify") {
      if (constant == nullptr) return absl::InternalError("No constant data");
      // The data is cut or zero-padded to the shape's element count, so the constant's size
      // matches its declared shape.
      const int t =
          Const(Dims(constant->shape),
                Head(constant->data, constant->shape.DimensionsProduct()));
      // Replaces the plain tensor TensorFor just created, so every later reader gets the constant.
      tensors_[outs[0]->id] = t;
      return absl::OkStatus();
    }
    // Inputs are collected only for non-constant nodes; a const node's inputs are ignored.
    for (const Value* v : ins) {
      ASSIGN_OR_RETURN(const int t, TensorFor(v));
      in_t.push_back(t);
    }
    // Built once on first use and never freed; each entry maps an engine operation type to a
    // runtime builtin written through WriteBinary.
    static const auto* kBinary =
        new absl::flat_hash_map<std::string, tfl::BuiltinOperator>{
            {"add", tfl::BuiltinOperator_ADD},
            {"mul", tfl::BuiltinOperator_MUL},
            {"subtract", tfl::BuiltinOperator_SUB},
            {"div", tfl::BuiltinOperator_DIV},
            {"maximum", tfl::BuiltinOperator_MAXIMUM},
            {"minimum", tfl::BuiltinOperator_MINIMUM},
            {"pow", tfl::BuiltinOperator_POW},
            {"squared_diff", tfl::BuiltinOperator_SQUARED_DIFFERENCE},
            {"equal", tfl::BuiltinOperator_EQUAL},
            {"not_equal", tfl::BuiltinOperator_NOT_EQUAL},
            {"less", tfl::BuiltinOperator_LESS},
            {"less_equal", tfl::BuiltinOperator_LESS_EQUAL},
            {"greater", tfl::BuiltinOperator_GREATER},
            {"greater_equal", tfl::BuiltinOperator_GREATER_EQUAL},
            {"floor_div", tfl::BuiltinOperator_FLOOR_DIV},
            {"floor_mod", tfl::BuiltinOperator_FLOOR_MOD},
        };
    // Written with the node's inputs and outputs as they stand and no options, whatever their
    // number: batched_matmul takes its two inputs this way.
    static const auto* kUnary =
        new absl::flat_hash_map<std::string, tfl::BuiltinOperator>{
            {"abs", tfl::BuiltinOperator_ABS},
            {"cos", tfl::BuiltinOperator_COS},
            {"elu", tfl::BuiltinOperator_ELU},
            {"exp", tfl::BuiltinOperator_EXP},
            {"floor", tfl::BuiltinOperator_FLOOR},
            {"gelu", tfl::BuiltinOperator_GELU},
            {"log", tfl::BuiltinOperator_LOG},
            {"neg", tfl::BuiltinOperator_NEG},
            {"rsqrt", tfl::BuiltinOperator_RSQRT},
            {"sigmoid", tfl::BuiltinOperator_LOGISTIC},
            {"sin", tfl::BuiltinOperator_SIN},
            {"sqrt", tfl::BuiltinOperator_SQRT},
            {"square", tfl::BuiltinOperator_SQUARE},
            {"tanh", tfl::BuiltinOperator_TANH},
            {"cast", tfl::BuiltinOperator_CAST},
            {"batched_matmul", tfl::BuiltinOperator_BATCH_MATMUL},
            {"hard_swish", tfl::BuiltinOperator_HARD_SWISH},
        };
    if (auto it = kBinary->find(type); it != kBinary->end()) {
      // WriteBinary may replace a missing operand with a constant held in the node's attributes.
      return WriteBinary(node, it->second, in_t, out_t[0]);
    }
    if (auto it = kUnary->find(type); it != kUnary->end()) {
      m_.AddOperator(it->second, in_t, out_t);
      return absl::OkStatus();
    }
    if (type == "copy" || type == "reshape") {
      // Both become a RESHAPE to the output's 4-D shape, which covers a plain copy as well.
      Reshape(in_t[0], out_t[0], Dims(outs[0]->tensor.shape));
      return absl::OkStatus();
    }
    if (type == "relu") return WriteRelu(node, in_t[0], out_t[0]);
    if (type == "convolution_2d")
      return WriteConvolution(node, ins, in_t, out_t);
    if (type == "depthwise_convolution") {
      return WriteDepthwise(node, ins, in_t, out_t);
    }
    if (type == "fully_connected") {
      const auto* attr = Attr<FullyConnectedAttributes>(node);
      // The weights and bias come from the attributes, not from graph inputs, so only the first
      // input is wired.
      return WriteFullyConnected(attr->weights.shape, attr->weights.data,
                                 attr->bias, in_t[0], out_t);
    }
    if (type == "pooling_2d") return WritePooling(node, ins, in_t, out_t);
    if (type == "concat") {
      tfl::ConcatenationOptionsT o;
      // The axis is rewritten as its index in b, h, w, c order.
      o.axis = AxisIndex(Attr<ConcatAttributes>(node)->axis);
      tfl::BuiltinOptionsUnion u;
      u.Set(std::move(o));
      m_.AddOperator(tfl::BuiltinOperator_CONCATENATION, in_t, out_t,
                     std::move(u));
      return absl::OkStatus();
    }
    if (type == "split") {
      const Axis axis = Attr<SplitAttributes>(node)->axis;
      // Parts of unequal extents go back as SPLIT_V with their sizes.
      std::vector<int32_t> sizes;
      // For outputs with 4, 4 and 8 channels split on channels, the sizes are {4, 4, 8} and
      // SPLIT_V is written; for 4 and 4 they are equal and SPLIT is written.
      for (const Value* v : graph_.FindOutputs(node->id)) {
        const BHWC& s = v->tensor.shape;
        sizes.push_back(axis == Axis::BATCH    ? s.b
                        : axis == Axis::HEIGHT ? s.h
                        : axis == Axis::WIDTH  ? s.w
                                               : s.c);
      }
      if (std::adjacent_find(sizes.begin(), sizes.end(),
                             std::not_equal_to<>()) != sizes.end()) {
        tfl::SplitVOptionsT o;
        o.num_splits = static_cast<int>(out_t.size());
        // SPLIT_V takes the input, the sizes and the axis, in that order, unlike SPLIT below.
        m_.AddOperator(tfl::BuiltinOperator_SPLIT_V,
                       {in_t[0],
                        ConstInt({static_cast<int>(sizes.size())}, sizes),
                        ConstInt({1}, {AxisIndex(axis)})},
                       out_t, Options(std::move(o)));
        return absl::OkStatus();
      }
      tfl::SplitOptionsT o;
      o.num_splits = static_cast<int>(out_t.size());
      tfl::BuiltinOptionsUnion u;
      u.Set(std::move(o));
      // SPLIT takes the axis first and the input second.
      m_.AddOperator(tfl::BuiltinOperator_SPLIT,
                     {ConstInt({1}, {AxisIndex(axis)}), in_t[0]}, out_t,
                     std::move(u));
      return absl::OkStatus();
    }
    if (type == "cumsum") {
      // Default options: neither exclusive nor reversed.
      m_.AddOperator(
          tfl::BuiltinOperator_CUMSUM,
          {in_t[0],
           ConstInt({1}, {AxisIndex(Attr<CumsumAttributes>(node)->axis)})},
          out_t, Options(tfl::CumsumOptionsT()));
      return absl::OkStatus();
    }
    if (type == "depth_to_space") {
      tfl::DepthToSpaceOptionsT o;
      // The block size is read through SpaceToDepthAttributes, the same attribute type
      // space_to_depth uses.
      o.block_size = Attr<SpaceToDepthAttributes>(node)->block_size;
      m_.AddOperator(tfl::BuiltinOperator_DEPTH_TO_SPACE, in_t, out_t,
                     Options(std::move(o)));
      return absl::OkStatus();
    }
    // Types not handled above go on to the layout, model-specific and custom writers in turn.
    return WriteLayoutNode(node, ins, in_t, out_t);
  }

  // Nodes of quantized models, recurrent cells, selection and one-hot.
  absl::Status WriteModelSpecificNode(const Node* node,
                                      const std::vector<Value*>& ins,
                                      const std::vector<int>& in_t,
                                      const std::vector<int>& out_t) {
    const std::string& type = node->operation.type;
    if (type == "quantize_and_dequantize") {
      // Handled by WriteQuantizeAndDequantize, which writes the rounding only for 8-bit grids.
      return WriteQuantizeAndDequantize(node, in_t[0], out_t[0]);
    }
    if (type == "fully_connected_int8") {
      // The engine reads the int8 weights as scale * (q - zero point).
      const auto* attr = Attr<FullyConnectedInt8Attributes>(node);
      const OHWI& w = attr->weights.shape;
      // Dequantized weight by weight: with scale 0.5 and zero point 3, a stored 7 becomes 2.0.
      std::vector<float> weights(w.DimensionsProduct());
      for (size_t i = 0; i < weights.size(); ++i) {
        weights[i] = attr->scale * (attr->weights.data[i] - attr->zero_point);
      }
      return WriteFullyConnected(w, weights, attr->bias, in_t[0], out_t);
    }
    if (type == "mean_stddev_normalization") {
      // Normalization is taken over the input's channels, using the input's graph shape.
      return WriteMeanStddevNormalization(ins[0]->tensor.shape, in_t[0],
                                          out_t[0]);
    }
    if (type == "lstm") return WriteBasicLstm(node, ins, in_t, out_t);
    if (type == "one_hot") {
      const auto* attr = Attr<OneHotAttributes>(node);
      const BHWC& i = ins[0]->tensor.shape;
      const BHWC& o = graph_.FindOutputs(node->id)[0]->tensor.shape;
      // One index per output position, in order (a rank-2 index tensor
      // arrives as one row of channels).
      if (i.b != o.b || i.h * i.w * i.c != o.h * o.w) {
        return absl::UnimplementedError(
            "One-hot without one index per position");
      }
      const int indices = m_.AddTensor(absl::StrCat("oh", consts_++),
                                       tfl::TensorType_INT32, {o.b, o.h, o.w});
      Reshape(in_t[0], indices, {o.b, o.h, o.w});
      tfl::OneHotOptionsT options;
      options.axis = -1;
      // Depth, on value and off value are scalar constants, shape {}.
      m_.AddOperator(tfl::BuiltinOperator_ONE_HOT,
                     {indices, ConstInt({}, {o.c}), Const({}, {attr->on_value}),
                      Const({}, {attr->off_value})},
                     out_t, Options(options));
      return absl::OkStatus();
    }
    if (type == "select_v2") {
      int condition = in_t[0];
      // A numeric condition is compared with a broadcast [1] zero, so any value other than 0
      // selects the first branch.
      if (ins[0]->tensor.type != DataType::BOOL) {
        // A number is true when it is not zero.
        condition =
            m_.AddTensor(absl::StrCat("cond", consts_++), tfl::TensorType_BOOL,
                         Dims(ins[0]->tensor.shape));
        m_.AddOperator(tfl::BuiltinOperator_NOT_EQUAL,
                       {in_t[0], Const({1}, {0.0f})}, {condition});
      }
      m_.AddOperator(tfl::BuiltinOperator_SELECT_V2,
                     {condition, in_t[1], in_t[2]}, out_t);
      return absl::OkStatus();
    }
    // Types not handled here must be custom operations, or the export stops with Unimplemented.
    return WriteCustomNode(node, ins, in_t, out_t);
  }

  // Float by default and named "t<n>"; shapes are given as the runtime will see them.
  int Temp(std::vector<int> shape,
           tfl::TensorType type = tfl::TensorType_FLOAT32) {
    return m_.AddTensor(absl::StrCat("t", consts_++), type, std::move(shape));
  }

  // `from` reshaped to `shape`, as a new tensor.
  int Reshaped(int from, const std::vector<int>& shape) {
    const int t = Temp(shape);
    Reshape(from, t, shape);
    return t;
  }

  // Shared by max unpooling and pooling with indices; padding must equal SAME or be zero, else the
  // node is refused.
  absl::Status WritePoolingCustom(const char* name, const auto& attr,
                                  const Padding2D& same,
                                  const std::vector<int>& in_t,
                                  const std::vector<int>& out_t) {
    const Padding2D zero{HW(0, 0), HW(0, 0)};
    if (!(attr.padding == same) && !(attr.padding == zero)) {
      return absl::UnimplementedError("Cannot write this padding");
    }
    // The runtime's pooling parameters, as the custom operators carry them.
    TfLitePoolParams params{};
    params.padding =
        attr.padding == same ? kTfLitePaddingSame : kTfLitePaddingValid;
    params.stride_width = attr.strides.w;
    params.stride_height = attr.strides.h;
    params.filter_width = attr.kernel.w;
    params.filter_height = attr.kernel.h;
    // The options are the raw bytes of the struct, not a flexbuffer, so their layout must match
    // the struct as the kernel in the same build reads it.
    std::vector<uint8_t> options(sizeof(params));
    std::memcpy(options.data(), &params, sizeof(params));
    m_.AddCustomOperator(name, in_t, out_t, std::move(options));
    return absl::OkStatus();
  }

  // The custom operations, as the custom operators whose CPU kernels
  // compute what the node does, or as builtins.
  absl::Status WriteCustomNode(const Node* node, const std::vector<Value*>& ins,
                               const std::vector<int>& in_t,
                               const std::vector<int>& out_t) {
    const std::string& type = node->operation.type;
    if (type == "max_unpooling") {
      const auto* attr = Attr<MaxUnpooling2DAttributes>(node);
      std::vector<int> inputs = in_t;
      // When the indices input is not float, a CAST into a float tensor of the indices' 4-D shape
      // feeds the kernel instead.
      if (m_.subgraph().tensors[in_t[1]]->type != tfl::TensorType_FLOAT32) {
        inputs[1] = Temp(Dims(ins[1]->tensor.shape));
        m_.AddOperator(tfl::BuiltinOperator_CAST, {in_t[1]}, {inputs[1]});
      }
      return WritePoolingCustom(
          "MaxUnpooling2D", *attr,
          CalculateSamePadding(ins[0]->tensor.shape, *attr), inputs, out_t);
    }
    if (type == "resampler") {
      // The Resampler kernel takes no options.
      m_.AddCustomOperator("Resampler", in_t, out_t);
      return absl::OkStatus();
    }
    // Written from builtins (see WriteKeepIfMax), not as the KeepIfMax2D custom operator.
    if (type == kKeepIfMax2dPt2Type) return WriteKeepIfMax(node, in_t, out_t);
    if (type == kTransformTensorBilinearType) {
      const auto* attr = Attr<TransformTensorBilinearAttributes>(node);
      const HW& size = attr->output_size;
      // Version 1 without aligned corners is the first kernel; aligned
      // corners (version 2, or version 2 rewritten) the second.
      if (attr->version == 1 && !attr->align_corners) {
        m_.AddCustomOperator("TransformTensor", in_t, out_t,
                             FlexMap([&](flexbuffers::Builder& fbb) {
                               fbb.String("mode", "bilinear");
                               IntVector(fbb, "output_size", {size.h, size.w});
                             }));
      } else {
        m_.AddCustomOperator("TransformTensorBilinear", in_t, out_t,
                             FlexMap([&](flexbuffers::Builder& fbb) {
                               fbb.Int("output_height", size.h);
                               fbb.Int("output_width", size.w);
                             }),
                             /*version=*/2);
      }
      return absl::OkStatus();
    }
    if (type == kTransformLandmarksType) {
      return WriteTransformLandmarks(node, ins, in_t, out_t);
    }
    if (type == kRoIToTransformMatrixType) {
      const auto* attr = Attr<RoIToTransformMatrixAttributes>(node);
      const HW& size = attr->output_size;
      // The kernel yields a [1, 4, 4] matrix, which is then reshaped to the output tensor's shape.
      const int matrix = Temp({1, 4, 4});
      m_.AddCustomOperator("RoIToTransformMatrix", in_t, {matrix},
                           FlexMap([&](flexbuffers::Builder& fbb) {
                             // Version 2 takes separate height and width keys; every other version
                             // is written as version 1 with an output_size list.
                             if (attr->version == 2) {
                               fbb.Int("output_height", size.h);
                               fbb.Int("output_width", size.w);
                             } else {
                               IntVector(fbb, "output_size", {size.h, size.w});
                             }
                           }),
                           attr->version == 2 ? 2 : 1);
      Reshape(matrix, out_t[0], m_.subgraph().tensors[out_t[0]]->shape);
      return absl::OkStatus();
    }
    if (type == kLandmarksToTransformMatrixType) {
      return WriteLandmarksToTransformMatrix(node, ins, in_t, out_t);
    }
    // Reached by every type no writer recognizes; the message names the type.
    return absl::UnimplementedError(
        absl::StrCat("The re-export road cannot write \"", type, "\" nodes"));
  }

  // Kept where the value is (almost, as the kernel compares) the maximum
  // of its window, else the replacement value: pooled maximum, then
  // (max - x) <= max(eps, eps * max(|x|, |max|)).
  absl::Status WriteKeepIfMax(const Node* node, const std::vector<int>& in_t,
                              const std::vector<int>& out_t) {
    const auto* attr =
        node->operation.TryGetAttributes<KeepIfMax2dPt2Attributes>();
    if (attr == nullptr || in_t.size() != 2) {
      return absl::InternalError("Malformed keep-if-max node");
    }
    // All temporaries take the shape of x's tensor, and the [1] constants broadcast against it.
    const std::vector<int> shape = m_.subgraph().tensors[in_t[0]]->shape;
    const int x = in_t[0], max = in_t[1];
    auto op = [&](tfl::BuiltinOperator code, std::vector<int> inputs,
                  tfl::TensorType type = tfl::TensorType_FLOAT32) {
      const int t = Temp(shape, type);
      m_.AddOperator(code, std::move(inputs), {t});
      return t;
    };
    // The epsilon is 1 / 262144, about 3.8e-6. With max 1000 and x 999.999 the gap is 0.001 and
    // the tolerance max(0.0038, 3.8e-6) = 0.0038, so x is kept; with x 0.5 the gap is 999.5 and
    // the replacement value is written.
    constexpr float kEpsilon = 1.0f / (1 << 18);
    const int gap = op(tfl::BuiltinOperator_SUB, {max, x});
    const int magnitude =
        op(tfl::BuiltinOperator_MAXIMUM, {op(tfl::BuiltinOperator_ABS, {x}),
                                          op(tfl::BuiltinOperator_ABS, {max})});
    const int tolerance =
        op(tfl::BuiltinOperator_MAXIMUM,
           {op(tfl::BuiltinOperator_MUL, {magnitude, Const({1}, {kEpsilon})}),
            Const({1}, {kEpsilon})});
    // Boolean mask of the kept positions; SELECT_V2 below takes x there and the replacement value
    // elsewhere.
    const int kept = op(tfl::BuiltinOperator_LESS_EQUAL, {gap, tolerance},
                        tfl::TensorType_BOOL);
    m_.AddOperator(tfl::BuiltinOperator_SELECT_V2,
                   {kept, x, Const({1}, {attr->replace_value})}, out_t);
    return absl::OkStatus();
  }

  // Version 1 works on the 4-D values; version 2 on landmarks of rank 3,
  // (batch, landmark, component).
  absl::Status WriteTransformLandmarks(const Node* node,
                                       const std::vector<Value*>& ins,
                                       const std::vector<int>& in_t,
                                       const std::vector<int>& out_t) {
    const auto* attr = Attr<TransformLandmarksAttributes>(node);
    if (attr->version == 1) {
      // Version 1 passes the 4-D tensors unchanged, with dimensions and scale as flexbuffer
      // options.
      m_.AddCustomOperator("TransformLandmarks", in_t, out_t,
                           FlexMap([&](flexbuffers::Builder& fbb) {
                             fbb.Int("dimensions", attr->dimensions);
                             fbb.Float("scale", attr->scale);
                           }));
      return absl::OkStatus();
    }
    const BHWC& s = ins[0]->tensor.shape;
    // A 1x1x5x3 input becomes [1, 5, 3]; version 2 gets no options, and its rank-3 result is
    // reshaped back to the output's 4-D shape.
    const std::vector<int> rank3 = {s.b, s.h * s.w, s.c};
    const int out = Temp(rank3);
    m_.AddCustomOperator("TransformLandmarks",
                         {Reshaped(in_t[0], rank3), in_t[1]}, {out}, {},
                         /*version=*/2);
    Reshape(out, out_t[0], Dims(graph_.FindOutputs(node->id)[0]->tensor.shape));
    return absl::OkStatus();
  }

  // Version 1 reads a flat [1, 1, 1, K] row, version 2 a [1, K / 3, 3]
  // list, scaled first by the multiplier a rewrite folded in.
  absl::Status WriteLandmarksToTransformMatrix(const Node* node,
                                               const std::vector<Value*>& ins,
                                               const std::vector<int>& in_t,
                                               const std::vector<int>& out_t) {
    // The element count of the landmarks, which decides the shape each version reads.
    const int64_t count = ins[0]->tensor.shape.DimensionsProduct();
    const int matrix = Temp({1, 4, 4});
    const std::any& attr = node->operation.attributes;
    // The version is told apart by the type the attributes hold, not by a version field.
    if (const auto* v1 =
            std::any_cast<LandmarksToTransformMatrixV1Attributes>(&attr)) {
      m_.AddCustomOperator(
          "Landmarks2TransformMatrix",
          {Reshaped(in_t[0], {1, 1, 1, static_cast<int>(count)})}, {matrix},
          FlexMap([&](flexbuffers::Builder& fbb) {
            fbb.Int("dimensions", v1->dimensions);
            fbb.Int("landmarks_range", v1->landmarks_range);
            fbb.Int("left_rotation_idx", v1->left_rotation_idx);
            fbb.Int("right_rotation_idx", v1->right_rotation_idx);
            fbb.Float("bbox_size_multiplier", v1->bbox_size_multiplier);
            IntVector(fbb, "input_hw", {v1->input_hw.h, v1->input_hw.w});
            IntVector(fbb, "output_hw", {v1->output_hw.h, v1->output_hw.w});
            IntVector(fbb, "subset", Flatten(v1->subset));
          }));
    } else if (const auto* v2 =
                   std::any_cast<LandmarksToTransformMatrixV2Attributes>(
                       &attr)) {
      // Version 2 needs triples: 15 values become [1, 5, 3], while 14 values are refused.
      if (count % 3 != 0) {
        return absl::UnimplementedError("Landmarks of three values expected");
      }
      int landmarks = in_t[0];
      // A MUL is added only when the multiplier differs from 1, so models without a rewrite get no
      // extra operator.
      if (v2->multiplier != 1.0f) {
        landmarks = Temp(Dims(ins[0]->tensor.shape));
        m_.AddOperator(tfl::BuiltinOperator_MUL,
                       {in_t[0], Const({1}, {v2->multiplier})}, {landmarks});
      }
      m_.AddCustomOperator(
          "Landmarks2TransformMatrix",
          {Reshaped(landmarks, {1, static_cast<int>(count / 3), 3})}, {matrix},
          FlexMap([&](flexbuffers::Builder& fbb) {
            IntVector(fbb, "subset_idxs", Flatten(v2->subset_idxs));
            fbb.Int("left_rotation_idx", v2->left_rotation_idx);
            fbb.Int("right_rotation_idx", v2->right_rotation_idx);
            fbb.Float("target_rotation_radians", v2->target_rotation_radians);
            fbb.Int("output_height", v2->output_height);
            fbb.Int("output_width", v2->output_width);
            fbb.Float("scale_x", v2->scale_x);
            fbb.Float("scale_y", v2->scale_y);
          }),
          /*version=*/2);
    } else {
      return absl::InternalError("No landmarks attributes");
    }
    // Both versions write the [1, 4, 4] matrix and reshape it to the output tensor's shape.
    Reshape(matrix, out_t[0], m_.subgraph().tensors[out_t[0]]->shape);
    return absl::OkStatus();
  }

  absl::Status WriteFullyConnected(
      const OHWI& w, const std::vector<float>& weights,
      const Tensor<Linear, DataType::FLOAT32>& bias, int in,
      const std::vector<int>& out_t) {
    tfl::FullyConnectedOptionsT o;
    // keep_num_dims keeps the input's leading dimensions, so a 4-D input gives a 4-D output with
    // w.o channels.
    o.keep_num_dims = true;
    m_.AddOperator(tfl::BuiltinOperator_FULLY_CONNECTED,
                   {in, Const({w.o, w.i}, Head(weights, w.DimensionsProduct())),
                    Const({w.o}, Head(bias.data, w.o))},
                   out_t, Options(std::move(o)));
    return absl::OkStatus();
  }

  // Rounding to the grid of `scale` between min and max, back in float: as
  // the model's own 8-bit quantization, so written as QUANTIZE then
  // DEQUANTIZE with a uint8 zero point.
  absl::Status WriteQuantizeAndDequantize(const Node* node, int in, int out) {
    const auto* attr = Attr<QuantizeAndDequantizeAttributes>(node);
    // Both checks require a positive scale; a scale of 0 gives zero_point -1, which is refused
    // below.
    const float levels =
        attr->scale > 0 ? (attr->max - attr->min) / attr->scale : 0;
    const float zero_point = attr->scale > 0 ? -attr->min / attr->scale : -1;
    // The grid must span 255 steps and start on an integer zero point within [0, 255]. Min -1.28,
    // max 1.27 and scale 0.01 give 255 steps and zero point 128, so it is written; min -1, max 1
    // and scale 2/255 give zero point 127.5, which is refused.
    if (std::abs(levels - 255.0f) > 1e-3f ||
        std::abs(zero_point - std::round(zero_point)) > 1e-3f ||
        zero_point < 0 || zero_point > 255) {
      return absl::UnimplementedError(
          "The re-export road writes only 8-bit quantization");
    }
    // Uint8 tensor of the output's shape, carrying the grid's scale and rounded zero point.
    const int quantized =
        m_.AddTensor(absl::StrCat("q", consts_++), tfl::TensorType_UINT8,
                     m_.subgraph().tensors[out]->shape);
    m_.SetQuantization(quantized, {attr->scale},
                       {static_cast<int64_t>(std::round(zero_point))});
    m_.AddOperator(tfl::BuiltinOperator_QUANTIZE, {in}, {quantized});
    m_.AddOperator(tfl::BuiltinOperator_DEQUANTIZE, {quantized}, {out});
    return absl::OkStatus();
  }

  // (x - mean) / sqrt(variance + 1e-8) over the channels.
  absl::Status WriteMeanStddevNormalization(const BHWC& shape, int in,
                                            int out) {
    // `one` is the shape with one channel, [b, h, w, 1], so means and inverses broadcast over the
    // channels.
    std::vector<int> dims = Dims(shape);
    std::vector<int> one = dims;
    one.back() = 1;
    auto temp = [&](const std::vector<int>& d) {
      return m_.AddTensor(absl::StrCat("n", consts_++), tfl::TensorType_FLOAT32,
                          d);
    };
    auto channel_mean = [&](int from) {
      tfl::ReducerOptionsT o;
      o.keep_dims = true;
      const int mean = temp(one);
      // Mean over axis 3 (channels), keeping the dimension.
      m_.AddOperator(tfl::BuiltinOperator_MEAN, {from, ConstInt({1}, {3})},
                     {mean}, Options(o));
      return mean;
    };
    const int mean = channel_mean(in);
    const int centred = temp(dims);
    m_.AddOperator(tfl::BuiltinOperator_SUB, {in, mean}, {centred});
    const int squares = temp(dims);
    m_.AddOperator(tfl::BuiltinOperator_MUL, {centred, centred}, {squares});
    // Variance as the channel mean of the squared centred values.
    const int variance = channel_mean(squares);
    const int padded = temp(one);
    // The 1e-8 added before RSQRT keeps a constant row, whose variance is 0, from dividing by
    // zero.
    m_.AddOperator(tfl::BuiltinOperator_ADD, {variance, Const({1}, {1e-8f})},
                   {padded});
    const int inverse = temp(one);
    m_.AddOperator(tfl::BuiltinOperator_RSQRT, {padded}, {inverse});
    m_.AddOperator(tfl::BuiltinOperator_MUL, {centred, inverse}, {out});
    return absl::OkStatus();
  }

  // The basic cell: gates (input, candidate, forget, output) from the
  // fully connected layer before it, then the new state and activation.
  absl::Status WriteBasicLstm(const Node* node, const std::vector<Value*>& ins,
                              const std::vector<int>& in_t,
                              const std::vector<int>& out_t) {
    // Only basic cells with exactly two inputs (gate activations and previous state) and two
    // outputs (new state and activation) are written.
    const auto* attr = Attr<LstmAttributes>(node);
    if (attr == nullptr || attr->kernel_type != LstmKernelType::BASIC ||
        ins.size() != 2 || out_t.size() != 2) {
      return absl::UnimplementedError("The re-export road writes basic cells");
    }
    const BHWC& state = ins[1]->tensor.shape;
    auto temp = [&] {
      return m_.AddTensor(absl::StrCat("l", consts_++), tfl::TensorType_FLOAT32,
                          Dims(state));
    };
    // Each gate has the state's shape, so input 0 must have four times the state's channels: a
    // 1x1x1x8 state means 32 input channels, split into four 8-wide pieces.
    std::vector<int> gates = {temp(), temp(), temp(), temp()};
    tfl::SplitOptionsT split;
    split.num_splits = 4;
    // SPLIT takes the axis (3, channels) first and the tensor second.
    m_.AddOperator(tfl::BuiltinOperator_SPLIT, {ConstInt({1}, {3}), in_t[0]},
                   gates, Options(split));
    auto unary = [&](tfl::BuiltinOperator op, int from) {
      const int t = temp();
      m_.AddOperator(op, {from}, {t});
      return t;
    };
    auto binary = [&](tfl::BuiltinOperator op, int a, int b, int to) {
      m_.AddOperator(op, {a, b}, {to});
      return to;
    };
    // Gate order follows the split: input, candidate, forget, output.
    const int input_gate = unary(tfl::BuiltinOperator_LOGISTIC, gates[0]);
    const int candidate = unary(tfl::BuiltinOperator_TANH, gates[1]);
    const int forget_gate = unary(tfl::BuiltinOperator_LOGISTIC, gates[2]);
    const int output_gate = unary(tfl::BuiltinOperator_LOGISTIC, gates[3]);
    // New state = forget * previous state + input * candidate, written straight into out_t[0].
    const int kept =
        binary(tfl::BuiltinOperator_MUL, forget_gate, in_t[1], temp());
    const int added =
        binary(tfl::BuiltinOperator_MUL, input_gate, candidate, temp());
    binary(tfl::BuiltinOperator_ADD, kept, added, out_t[0]);
    // Activation = output gate * tanh(new state); out_t[0] is read here, so the state must be
    // written first.
    binary(tfl::BuiltinOperator_MUL, output_gate,
           unary(tfl::BuiltinOperator_TANH, out_t[0]), out_t[1]);
    return absl::OkStatus();
  }

  // Reductions, resizes, softmax, padding, slicing, permutation, tiling and
  // transposed convolutions.
  absl::Status WriteLayoutNode(const Node* node, const std::vector<Value*>& ins,
                               std::vector<int> in_t,
                               const std::vector<int>& out_t) {
    const std::string& type = node->operation.type;
    // Built once; the axes come from MeanAttributes or ReduceAttributes, whichever the node holds.
    static const auto* kReduce =
        new absl::flat_hash_map<std::string, tfl::BuiltinOperator>{
            {"mean", tfl::BuiltinOperator_MEAN},
            {"reduce_sum", tfl::BuiltinOperator_SUM},
            {"reduce_product", tfl::BuiltinOperator_REDUCE_PROD},
            {"reduce_maximum", tfl::BuiltinOperator_REDUCE_MAX},
            {"reduce_minimum", tfl::BuiltinOperator_REDUCE_MIN},
        };
    if (auto it = kReduce->find(type); it != kReduce->end()) {
      const std::set<Axis>* dims = nullptr;
      if (const auto* mean = Attr<MeanAttributes>(node)) dims = &mean->dims;
      if (const auto* reduce = Attr<ReduceAttributes>(node)) {
        dims = &reduce->dims;
      }
      if (dims == nullptr) return absl::InternalError("No reduction axes");
      std::vector<int32_t> axes;
      // The set yields axes in Axis order: {HEIGHT, WIDTH} gives {1, 2}.
      for (Axis axis : *dims) axes.push_back(AxisIndex(axis));
      tfl::ReducerOptionsT o;
      // keep_dims keeps the output 4-D, matching the graph value's shape.
      o.keep_dims = true;
      m_.AddOperator(it->second,
                     {in_t[0], ConstInt({static_cast<int>(axes.size())}, axes)},
                     out_t, Options(o));
      return absl::OkStatus();
    }
    if (type == "softmax") {
      tfl::SoftmaxOptionsT o;
      // Beta 1 with the runtime's softmax over the last dimension, the channels.
      o.beta = 1.0f;
      m_.AddOperator(tfl::BuiltinOperator_SOFTMAX, in_t, out_t, Options(o));
      return absl::OkStatus();
    }
    if (type == "resize") {
      const auto* attr = Attr<Resize2DAttributes>(node);
      // The target size is a 2-element int32 constant, height then width.
      const int size = ConstInt({2}, {attr->new_shape.h, attr->new_shape.w});
      if (attr->type == SamplingType::NEAREST) {
        tfl::ResizeNearestNeighborOptionsT o;
        o.align_corners = attr->align_corners;
        o.half_pixel_centers = attr->half_pixel_centers;
        m_.AddOperator(tfl::BuiltinOperator_RESIZE_NEAREST_NEIGHBOR,
                       {in_t[0], size}, out_t, Options(o));
      } else {
        tfl::ResizeBilinearOptionsT o;
        o.align_corners = attr->align_corners;
        o.half_pixel_centers = attr->half_pixel_centers;
        m_.AddOperator(tfl::BuiltinOperator_RESIZE_BILINEAR, {in_t[0], size},
                       out_t, Options(o));
      }
      return absl::OkStatus();
    }
    if (type == "pad") {
      const auto* attr = Attr<PadAttributes>(node);
      const BHWC& p = attr->prepended;
      const BHWC& a = attr->appended;
      // Pairs per dimension in b, h, w, c order: before then after for each.
      const int paddings =
          ConstInt({4, 2}, {p.b, a.b, p.h, a.h, p.w, a.w, p.c, a.c});
      // REFLECT becomes MIRROR_PAD; every other padding type is written as PAD with zeros.
      if (attr->type == PaddingContentType::REFLECT) {
        tfl::MirrorPadOptionsT o;
        o.mode = tfl::MirrorPadMode_REFLECT;
        m_.AddOperator(tfl::BuiltinOperator_MIRROR_PAD, {in_t[0], paddings},
                       out_t, Options(o));
      } else {
        m_.AddOperator(tfl::BuiltinOperator_PAD, {in_t[0], paddings}, out_t);
      }
      return absl::OkStatus();
    }
    if (type == "slice") {
      const auto* attr = Attr<SliceAttributes>(node);
      auto ints = [&](const BHWC& v) { return ConstInt({4}, Dims(v)); };
      // Begin, end and strides come straight from the BHWC attributes, with all masks left at
      // zero.
      m_.AddOperator(
          tfl::BuiltinOperator_STRIDED_SLICE,
          {in_t[0], ints(attr->starts), ints(attr->ends), ints(attr->strides)},
          out_t, Options(tfl::StridedSliceOptionsT()));
      return absl::OkStatus();
    }
    if (type == "transpose") {
      m_.AddOperator(
          tfl::BuiltinOperator_TRANSPOSE,
          {in_t[0], ConstInt({4}, Dims(Attr<TransposeAttributes>(node)->perm))},
          out_t);
      return absl::OkStatus();
    }
    if (type == "tile") {
      const BHWC& i = ins[0]->tensor.shape;
      const BHWC o = graph_.FindOutputs(node->id)[0]->tensor.shape;
      // Multiples are output extents over input extents: 1x2x3x4 to 1x4x3x8 gives {1, 2, 1, 2}.
      m_.AddOperator(tfl::BuiltinOperator_TILE,
                     {in_t[0], ConstInt({4}, {o.b / i.b, o.h / i.h, o.w / i.w,
                                              o.c / i.c})},
                     out_t);
      return absl::OkStatus();
    }
    if (type == "space_to_depth") {
      tfl::SpaceToDepthOptionsT o;
      // Block size from the node's SpaceToDepthAttributes.
      o.block_size = Attr<SpaceToDepthAttributes>(node)->block_size;
      m_.AddOperator(tfl::BuiltinOperator_SPACE_TO_DEPTH, in_t, out_t,
                     Options(o));
      return absl::OkStatus();
    }
    if (type == "prelu") {
      const auto* attr = Attr<PReLUAttributes>(node);
      int alpha;
      // A per-channel alpha becomes [1, 1, 1, v] and broadcasts over height and width; an HWC
      // alpha becomes [1, h, w, c].
      if (const auto* linear =
              std::get_if<Tensor<Linear, DataType::FLOAT32>>(&attr->alpha)) {
        alpha = Const({1, 1, 1, linear->shape.v},
                      Head(linear->data, linear->shape.v));
      } else {
        const auto& hwc = std::get<Tensor<HWC, DataType::FLOAT32>>(attr->alpha);
        alpha = Const({1, hwc.shape.h, hwc.shape.w, hwc.shape.c},
                      Head(hwc.data, hwc.shape.DimensionsProduct()));
      }
      m_.AddOperator(tfl::BuiltinOperator_PRELU, {in_t[0], alpha}, out_t);
      return absl::OkStatus();
    }
    if (type == "convolution_transposed") {
      return WriteTransposedConvolution(node, ins, in_t, out_t);
    }
    return WriteModelSpecificNode(node, ins, in_t, out_t);
  }

  absl::Status WriteTransposedConvolution(const Node* node,
                                          const std::vector<Value*>& ins,
                                          const std::vector<int>& in_t,
                                          const std::vector<int>& out_t) {
    const auto* attr = Attr<ConvolutionTransposedAttributes>(node);
    // Needs one input, so the weights are constant attributes, and no adjacent padding.
    if (attr == nullptr || ins.size() != 1 || attr->adjacent != HW(0, 0)) {
      return absl::UnimplementedError(
          "The re-export road writes only transposed convolutions with "
          "constant weights");
    }
    const BHWC out = graph_.FindOutputs(node->id)[0]->tensor.shape;
    tfl::TransposeConvOptionsT o;
    const Padding2D zero{HW(0, 0), HW(0, 0)};
    // SAME is recognized by comparing against the padding the engine computes from the output
    // shape; other nonzero padding is refused.
    if (attr->padding == CalculateTransposedSamePadding(out, *attr)) {
      o.padding = tfl::Padding_SAME;
    } else if (attr->padding == zero) {
      o.padding = tfl::Padding_VALID;
    } else {
      return absl::UnimplementedError("Cannot write this padding");
    }
    o.stride_h = attr->stride.h;
    o.stride_w = attr->stride.w;
    const OHWI& w = attr->weights.shape;
    // The bias goes into a separate addition: the runtime's kernel takes it
    // only from newer operator versions.
    const bool bias = !attr->bias.data.empty();
    // With a bias, the convolution writes a temporary and the ADD writes the node's output;
    // without one it writes the output directly.
    int result = out_t[0];
    if (bias) {
      result = m_.AddTensor(absl::StrCat("tc", consts_++),
                            tfl::TensorType_FLOAT32, Dims(out));
    }
    // TRANSPOSE_CONV takes the output shape, then the weights as [o, h, w, i], then the input.
    m_.AddOperator(tfl::BuiltinOperator_TRANSPOSE_CONV,
                   {ConstInt({4}, Dims(out)),
                    Const({w.o, w.h, w.w, w.i},
                          Head(attr->weights.data, w.DimensionsProduct())),
                    in_t[0]},
                   {result}, Options(o));
    if (bias) {
      m_.AddOperator(tfl::BuiltinOperator_ADD,
                     {result, Const({w.o}, Head(attr->bias.data, w.o))}, out_t);
    }
    return absl::OkStatus();
  }

  template <typename T>
  static tfl::BuiltinOptionsUnion Options(T options) {
    // Wraps any options table into the union AddOperator takes.
    tfl::BuiltinOptionsUnion u;
    u.Set(std::move(options));
    return u;
  }

  static int AxisIndex(Axis axis) {
    // Any axis other than batch, height or width maps to 3, the channels.
    switch (axis) {
      case Axis::BATCH:
        return 0;
      case Axis::HEIGHT:
        return 1;
      case Axis::WIDTH:
        return 2;
      default:
        return 3;
    }
  }

  absl::Status WriteBinary(const Node* node, tfl::BuiltinOperator op,
                           std::vector<int> in_t, int out) {
    const auto* attr = Attr<ElementwiseAttributes>(node);
    // Alternative 0 means both operands are graph inputs; any other alternative supplies one
    // operand as a constant.
    if (attr != nullptr && attr->param.index() != 0) {
      int constant;
      if (const float* scalar = GetIfFloatScalar(&attr->param)) {
        constant = Const({1}, {*scalar});
      } else if (attr->param.index() == 2) {
        const auto& t = std::get<2>(attr->param);
        constant = Const({t.shape.v}, Head(t.data, t.shape.v));
      } else if (attr->param.index() == 1) {
        const auto& t = std::get<1>(attr->param);
        constant = Const({1, t.shape.h, t.shape.w, t.shape.c},
                         Head(t.data, t.shape.DimensionsProduct()));
      } else {
        return absl::UnimplementedError("Integer scalar operands");
      }
      // For 5 - x with the runtime tensor second, the inputs become {constant, x}, which keeps the
      // order of non-commutative operations.
      in_t = attr->runtime_tensor_is_second
                 ? std::vector<int>{constant, in_t[0]}
                 : std::vector<int>{in_t[0], constant};
    }
    // An addition of three or more graph inputs becomes ADD_N.
    if (in_t.size() > 2 && op == tfl::BuiltinOperator_ADD) {
      op = tfl::BuiltinOperator_ADD_N;
    }
    m_.AddOperator(op, in_t, {out});
    return absl::OkStatus();
  }

  absl::Status WriteRelu(const Node* node, int in, int out) {
    const auto* attr = Attr<ReLUAttributes>(node);
    // A nonzero alpha with no clipping becomes LEAKY_RELU; a nonzero alpha with clipping is
    // refused.
    if (attr != nullptr && attr->alpha != 0 && attr->activation_min == 0 &&
        attr->activation_max == 0) {
      tfl::LeakyReluOptionsT o;
      o.alpha = attr->alpha;
      m_.AddOperator(tfl::BuiltinOperator_LEAKY_RELU, {in}, {out}, Options(o));
      return absl::OkStatus();
    }
    if (attr == nullptr || attr->alpha != 0) {
      return absl::UnimplementedError("Cannot write this relu");
    }
    tfl::BuiltinOperator op;
    // Only the clip ranges (0, 0), (-1, 1) and (0, 6) have builtins; a range such as (0, 3) is
    // refused.
    if (attr->activation_min == 0 && attr->activation_max == 0) {
      op = tfl::BuiltinOperator_RELU;
    } else if (attr->activation_min == -1 && attr->activation_max == 1) {
      op = tfl::BuiltinOperator_RELU_N1_TO_1;
    } else if (attr->activation_min == 0 && attr->activation_max == 6) {
      op = tfl::BuiltinOperator_RELU6;
    } else {
      return absl::UnimplementedError("Cannot write this relu");
    }
    m_.AddOperator(op, {in}, {out});
    return absl::OkStatus();
  }

  // Padding, strides and dilations of either convolution.
  template <typename Attributes, typename Options>
  absl::Status SetGeometry(const Attributes& attr, const BHWC& input_shape,
                           int* input, Options* o) {
    // Convolutions may pad explicitly, so `input` may now point at a new padded tensor.
    ASSIGN_OR_RETURN(
        o->padding,
        PaddingFor(attr.padding, CalculateSamePadding(input_shape, attr), input,
                   input_shape, true));
    o->stride_h = attr.strides.h;
    o->stride_w = attr.strides.w;
    o->dilation_h_factor = attr.dilations.h;
    o->dilation_w_factor = attr.dilations.w;
    return absl::OkStatus();
  }

  absl::Status WriteConvolution(const Node* node,
                                const std::vector<Value*>& ins,
                                std::vector<int> in_t,
                                const std::vector<int>& out_t) {
    const auto* attr = Attr<Convolution2DAttributes>(node);
    // Needs one input, so the weights are constant attributes, and groups of 1.
    if (attr == nullptr || ins.size() != 1 || attr->groups != 1) {
      return absl::UnimplementedError(
          "The re-export road writes only ungrouped convolutions with "
          "constant weights");
    }
    const OHWI& w = attr->weights.shape;
    tfl::Conv2DOptionsT o;
    RETURN_IF_ERROR(SetGeometry(*attr, ins[0]->tensor.shape, &in_t[0], &o));
    // The OHWI weights are written as [o, h, w, i] unchanged; an empty bias becomes zeros through
    // Head.
    m_.AddOperator(tfl::BuiltinOperator_CONV_2D,
                   {in_t[0],
                    Const({w.o, w.h, w.w, w.i},
                          Head(attr->weights.data, w.DimensionsProduct())),
                    Const({w.o}, Head(attr->bias.data, w.o))},
                   out_t, Options(std::move(o)));
    return absl::OkStatus();
  }

  absl::Status WriteDepthwise(const Node* node, const std::vector<Value*>& ins,
                              std::vector<int> in_t,
                              const std::vector<int>& out_t) {
    const auto* attr = Attr<DepthwiseConvolution2DAttributes>(node);
    if (attr == nullptr || ins.size() != 1) {
      return absl::UnimplementedError(
          "The re-export road writes only depthwise convolutions with "
          "constant weights");
    }
    // OHWI with O = M, I = C back to [1, h, w, C * M].
    const OHWI& w = attr->weights.shape;
    const int multiplier = w.o;
    const int channels = w.i;
    // Output channel c * M + m at each (y, x): with M = 2 and C = 3, channel 1 and multiplier 1
    // land at offset 3 within the (y, x) block.
    std::vector<float> filter(static_cast<size_t>(w.h) * w.w * channels *
                              multiplier);
    for (int m = 0; m < multiplier; ++m) {
      for (int y = 0; y < w.h; ++y) {
        for (int x = 0; x < w.w; ++x) {
          for (int c = 0; c < channels; ++c) {
            filter[((y * w.w) + x) * channels * multiplier + c * multiplier +
                   m] = attr->weights.data[w.LinearIndex({m, y, x, c})];
          }
        }
      }
    }
    tfl::DepthwiseConv2DOptionsT o;
    RETURN_IF_ERROR(SetGeometry(*attr, ins[0]->tensor.shape, &in_t[0], &o));
    // The multiplier must match the filter's channel layout built above.
    o.depth_multiplier = multiplier;
    m_.AddOperator(
        tfl::BuiltinOperator_DEPTHWISE_CONV_2D,
        {in_t[0], Const({1, w.h, w.w, channels * multiplier}, filter),
         Const({channels * multiplier},
               Head(attr->bias.data, channels * multiplier))},
        out_t, Options(std::move(o)));
    return absl::OkStatus();
  }

  absl::Status WritePooling(const Node* node, const std::vector<Value*>& ins,
                            std::vector<int> in_t,
                            const std::vector<int>& out_t) {
    const auto* attr = Attr<Pooling2DAttributes>(node);
    if (attr == nullptr) return absl::InternalError("No pooling attributes");
    // Pooling that also returns indices becomes the MaxPoolingWithArgmax2D custom operator.
    if (attr->output_indices) {
      // The kernel writes the indices as floats.
      const std::vector<Value*> outs = graph_.FindOutputs(node->id);
      const int indices =
          m_.AddTensor(absl::StrCat("v", outs[1]->id, "f"),
                       tfl::TensorType_FLOAT32, Dims(outs[1]->tensor.shape));
      // Replaces the tensor TensorFor gave the indices value in WriteNode, so later readers get
      // the float indices the kernel writes.
      tensors_[outs[1]->id] = indices;
      return WritePoolingCustom(
          "MaxPoolingWithArgmax2D", *attr,
          CalculateSamePadding(ins[0]->tensor.shape, *attr), in_t,
          {out_t[0], indices});
    }
    tfl::Pool2DOptionsT o;
    // Explicit padding is refused here (may_pad false) rather than written as PAD.
    ASSIGN_OR_RETURN(
        o.padding, PaddingFor(attr->padding,
                              CalculateSamePadding(ins[0]->tensor.shape, *attr),
                              &in_t[0], ins[0]->tensor.shape, false));
    o.stride_h = attr->strides.h;
    o.stride_w = attr->strides.w;
    o.filter_height = attr->kernel.h;
    o.filter_width = attr->kernel.w;
    // Every type other than MAX is written as average pooling.
    m_.AddOperator(attr->type == PoolingType::MAX
                       ? tfl::BuiltinOperator_MAX_POOL_2D
                       : tfl::BuiltinOperator_AVERAGE_POOL_2D,
                   in_t, out_t, Options(std::move(o)));
    return absl::OkStatus();
  }

  // Must outlive the Exporter; the graph is read, never changed.
  const GraphFloat32& graph_;
  // The source model, read for input and output order, types, shapes, quantization and variable
  // flags.
  ModelEditor original_;
  // The model being written; Export serializes it.
  ModelEditor m_;
  // Graph value id to tensor index in `m_`, filled by TensorFor and overwritten for constants and
  // pooling indices.
  absl::flat_hash_map<ValueId, int> tensors_;
  // Shared counter behind every generated tensor name.
  int consts_ = 0;
};

// Runs the model through import, export and the runtime's CPU kernels; reports float precision.
class ReexportRoad : public orvanta::engine_oracle::Road {
 public:
  explicit ReexportRoad(bool fusions) : fusions_(fusions) {}
  std::string name() const override {
    // The name follows whether fusions run during import; RegisterReexportRoad registers it under
    // the same name.
    return fusions_ ? "reexport" : "reexport_unfused";
  }
  orvanta::engine_oracle::Precision precision() const override {
    return orvanta::engine_oracle::Precision::kF32;
  }
  absl::StatusOr<orvanta::engine_oracle::Tensors> Run(
      absl::string_view model,
      const orvanta::engine_oracle::Tensors& inputs) override {
    GraphFloat32 graph;
    // Import failures, such as unsupported operators, come back as the Run status, as do export
    // failures below.
    RETURN_IF_ERROR(ImportModel(model, fusions_, &graph));
    ASSIGN_OR_RETURN(const std::string exported, ExportGraph(graph, model));
    // One thread, no delegate; error reports are not collected.
    return orvanta::engine_oracle::RunOnRuntime(exported, inputs, 1, nullptr);
  }

 private:
  // Chooses between BuildFromFlatBuffer and the version without fusions.
  const bool fusions_;
};

}  // namespace

const Value* FindModelValue(const GraphFloat32& graph,
                           const tflite::SubGraphT& subgraph, int ref,
                           bool input, int position) {
  const Value* found = nullptr;
  // With several values on one source tensor, an input takes the first that no node produces. An
  // output takes the last produced one, or the first unproduced one when none is produced.
  for (const Value* v : graph.values()) {
    if (v->tensor.ref != ref) continue;
    const bool produced = graph.FindProducer(v->id) != nullptr;
    if (input ? !produced : (produced || found == nullptr)) found = v;
    if (input && found != nullptr) break;
  }
  const tfl::TensorT& tensor = *subgraph.tensors[ref];
  const bool quantized =
      (tensor.type == tfl::TensorType_UINT8 ||
       tensor.type == tfl::TensorType_INT8) &&
      tensor.quantization != nullptr && !tensor.quantization->scale.empty();
  // Unquantized tensors, and any tensor a value was found for, end here; a null result makes
  // Export fail.
  if (found != nullptr || !quantized) return found;
  const int64_t originals = subgraph.tensors.size();
  // A quantized tensor without a value of its own falls back to the value whose id equals
  // `position` and whose ref lies beyond the source tensors.
  for (const Value* v : graph.values()) {
    if (v->id == static_cast<ValueId>(position) &&
        v->tensor.ref >= originals) {
      return v;
    }
  }
  return nullptr;
}

absl::Status ImportModel(absl::string_view model, bool fusions,
                         GraphFloat32* graph) {
  // The flatbuffer model reads this buffer without copying it, so the string must outlive it; both
  // end with this call.
  const std::string bytes(model);
  auto flatbuffer =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  if (flatbuffer == nullptr) return absl::InvalidArgumentError("Not a model");
  tflite::ops::builtin::BuiltinOpResolver resolver;
  // The model's own custom operators resolve with the same kernels the export writes.
  for (const CustomKernel& k : kCustomKernels) {
    resolver.AddCustom(k.name, k.registration(), k.version);
  }
  // Quantization operators are allowed in both modes, so quantized models import.
  return fusions
             ? BuildFromFlatBuffer(*flatbuffer, resolver, graph,
                                   /*allow_quant_ops=*/true)
             : BuildFromFlatBufferWithoutFusions(*flatbuffer, resolver, graph,
                                                 /*allow_quant_ops=*/true);
}

absl::StatusOr<std::string> ExportGraph(const GraphFloat32& graph,
                                        absl::string_view original) {
  // The source bytes are parsed again here, so the Exporter sees the subgraph the graph was
  // imported from.
  ASSIGN_OR_RETURN(ModelEditor editor, ModelEditor::FromBytes(original));
  return Exporter(graph, std::move(editor)).Export();
}

void RegisterReexportRoad() {
  // Function-local statics run once; a later call registers nothing.
  static const bool kernels = [] {
    bool all = true;
    for (const CustomKernel& k : kCustomKernels) {
      // A name and version already registered returns false; `all` records it but is discarded, so
      // the earlier registration stays.
      all &= orvanta::engine_oracle::RegisterCustomOperator(k.name, k.version,
                                                            k.registration());
    }
    return all;
  }();
  (void)kernels;
  // && stops at the first failure: if "reexport" is already taken, "reexport_unfused" is not
  // registered either.
  static const bool registered =
      orvanta::engine_oracle::RegisterRoad(
          "reexport", [] { return std::make_unique<ReexportRoad>(true); }) &&
      orvanta::engine_oracle::RegisterRoad("reexport_unfused", [] {
        return std::make_unique<ReexportRoad>(false);
      });
  (void)registered;
}

}  // namespace sorvane::testing
