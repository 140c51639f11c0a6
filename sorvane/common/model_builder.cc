/*
 * Converts a TFLite model into a GraphFloat32. It picks a parser for each TFLite operator by
 * builtin code or custom name, and decides which nodes the GPU path can take by checking both the
 * operator and the types and shapes of its tensors. On import, BuildFromFlatBuffer goes through
 * BuildAndTransform, which builds an interpreter and installs a delegate. The delegate's Prepare
 * callback (DelegatePrepare) partitions the nodes, refuses unless every node is taken, and hands
 * the nodes to a kernel whose init runs BuildModelEnforceIO to fill the graph. Results come back
 * through an InterpreterInfo reached via delegate->data_, and a graph built without error is then
 * passed through the model transformations, with or without fusions.
 */
#include "sorvane/common/model_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/delegate_utils.h"
#include "compat/tflite/gpu_compatibility.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/common/custom_parsers.h"
#include "sorvane/common/lstm_parser.h"
#include "sorvane/common/model_builder_layout_parsers.h"
#include "sorvane/common/model_builder_parsers.h"
#include "sorvane/common/model_transformations.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// The rows of the reduction, reshaping, activation, resize, slicing,
// padding, permutation, selection and LSTM operators; null for others.
std::unique_ptr<TFLiteOperationParser> NewLayoutOperationParser(
    int code, bool allow_quant_ops) {
  using OT = OperationType;
  switch (code) {
    case tflite::BuiltinOperator_HARD_SWISH:
      return NewHardSwishParser();
    case tflite::BuiltinOperator_LEAKY_RELU:
    case tflite::BuiltinOperator_RELU:
      return NewReLUParser(0, 0);
    case tflite::BuiltinOperator_RELU6:
      return NewReLUParser(0, 6);
    case tflite::BuiltinOperator_RELU_N1_TO_1:
      return NewReLUParser(-1, 1);
    case tflite::BuiltinOperator_LSTM:
      return std::make_unique<LSTMOperationParser>();
    case tflite::BuiltinOperator_MEAN:
      return NewMeanParser();
    case tflite::BuiltinOperator_MIRROR_PAD:
      return NewPadParser(/*mirror=*/true);
    case tflite::BuiltinOperator_ONE_HOT:
      return NewOneHotParser();
    case tflite::BuiltinOperator_PACK:
      return NewPackParser();
    case tflite::BuiltinOperator_PAD:
      return NewPadParser(/*mirror=*/false);
    case tflite::BuiltinOperator_PRELU:
      return NewPReLUParser();
    case tflite::BuiltinOperator_QUANTIZE:
      // Without quant ops this returns the Unsupported parser itself rather than null, unlike
      // DEQUANTIZE in NewOperationParser, which breaks to the final Unsupported return; both end
      // with the same parser type.
      if (allow_quant_ops) return NewQuantizeParser();
      return std::make_unique<UnsupportedOperationParser>();
    case tflite::BuiltinOperator_REDUCE_MAX:
      return NewReduceParser(OT::REDUCE_MAXIMUM);
    case tflite::BuiltinOperator_REDUCE_MIN:
      return NewReduceParser(OT::REDUCE_MINIMUM);
    case tflite::BuiltinOperator_REDUCE_PROD:
      return NewReduceParser(OT::REDUCE_PRODUCT);
    case tflite::BuiltinOperator_RESHAPE:
      return NewReshapeParser();
    case tflite::BuiltinOperator_RESIZE_BILINEAR:
      return NewResize2DParser(SamplingType::BILINEAR);
    case tflite::BuiltinOperator_RESIZE_NEAREST_NEIGHBOR:
      return NewResize2DParser(SamplingType::NEAREST);
    case tflite::BuiltinOperator_SELECT:
    case tflite::BuiltinOperator_SELECT_V2:
      return NewSelectV2Parser();
    case tflite::BuiltinOperator_SLICE:
      return NewSliceParser();
    case tflite::BuiltinOperator_SOFTMAX:
      return NewSoftmaxParser();
    case tflite::BuiltinOperator_SPACE_TO_DEPTH:
      return NewSpaceToDepthParser();
    case tflite::BuiltinOperator_SPLIT:
      return NewSplitParser();
    case tflite::BuiltinOperator_SPLIT_V:
      return NewSplitVParser();
    case tflite::BuiltinOperator_STRIDED_SLICE:
      return NewStridedSliceParser();
    case tflite::BuiltinOperator_SUM:
      return NewReduceParser(OT::REDUCE_SUM);
    case tflite::BuiltinOperator_TILE:
      return NewTileParser();
    case tflite::BuiltinOperator_TRANSPOSE:
      return NewTransposeParser();
    case tflite::BuiltinOperator_TRANSPOSE_CONV:
      return NewTransposeConvBuiltinParser();
    case tflite::BuiltinOperator_UNPACK:
      return NewUnpackParser();
    // Null tells NewOperationParser that the code is in neither table, so it ends with the
    // Unsupported parser.
    default:
      return nullptr;
  }
}

}  // namespace

// Lookup order is: the exclusion set, then custom names, then the main builtin table, then the
// layout table; any code found in none of them gets the Unsupported parser.
std::unique_ptr<TFLiteOperationParser> NewOperationParser(
    const TfLiteRegistration* registration, bool allow_quant_ops,
    const absl::flat_hash_set<int>* excluded_ops) {
  const int code = registration->builtin_code;
  // The exclusion check runs before custom-name dispatch, so putting the CUSTOM code into
  // excluded_ops turns away every custom operator whatever its name.
  if (excluded_ops != nullptr && excluded_ops->contains(code)) {
    return std::make_unique<UnsupportedOperationParser>();
  }
  if (code == tflite::BuiltinOperator_CUSTOM) {
    // A null custom_name becomes the empty string, which matches none of the names below and so
    // goes to the generic custom parser.
    const std::string name =
        registration->custom_name ? registration->custom_name : "";
    // This custom operator shares the parser of the builtin MAX_POOL_2D.
    if (name == "MaxPoolingWithArgmax2D") {
      return NewPooling2DParser(PoolingType::MAX);
    }
    if (name == "Convolution2DTransposeBias") {
      return NewTransposeConvCustomParser();
    }
    if (name == "MaxUnpooling2D") return NewUnpooling2DParser();
    if (name == "Resampler") return NewResamplerParser();
    // Unrecognised names are not refused here; the custom parser decides for itself, through
    // IsSupported, whether it can take them.
    return NewCustomOperationParser(name);
  }
  using OT = OperationType;
  switch (code) {
    case tflite::BuiltinOperator_ADD:
    // ADD_N reuses the two-input ADD elementwise parser.
    case tflite::BuiltinOperator_ADD_N:
      return NewElementwiseParser(OT::ADD);
    case tflite::BuiltinOperator_AVERAGE_POOL_2D:
      return NewPooling2DParser(PoolingType::AVERAGE);
    case tflite::BuiltinOperator_CONCATENATION:
      return NewConcatenationParser();
    case tflite::BuiltinOperator_CONV_2D:
      return NewConv2DParser();
    case tflite::BuiltinOperator_DEPTHWISE_CONV_2D:
      return NewDepthwiseConvolutionParser();
    case tflite::BuiltinOperator_DEPTH_TO_SPACE:
      return NewDepthToSpaceParser();
    case tflite::BuiltinOperator_DEQUANTIZE:
      // Without quant ops, DEQUANTIZE breaks out of the switch to the Unsupported parser at the
      // end.
      if (allow_quant_ops) return NewDequantizeParser();
      break;
    case tflite::BuiltinOperator_FLOOR:
      return NewElementwiseParser(OT::FLOOR);
    case tflite::BuiltinOperator_FULLY_CONNECTED:
      return NewFullyConnectedParser();
    case tflite::BuiltinOperator_LOGISTIC:
      return NewElementwiseParser(OT::SIGMOID);
    case tflite::BuiltinOperator_MAX_POOL_2D:
      return NewPooling2DParser(PoolingType::MAX);
    case tflite::BuiltinOperator_MUL:
      return NewElementwiseParser(OT::MUL);
    case tflite::BuiltinOperator_TANH:
      return NewElementwiseParser(OT::TANH);
    case tflite::BuiltinOperator_SUB:
      return NewElementwiseParser(OT::SUBTRACT);
    case tflite::BuiltinOperator_DIV:
      return NewElementwiseParser(OT::DIV);
    case tflite::BuiltinOperator_EXP:
      return NewElementwiseParser(OT::EXP);
    case tflite::BuiltinOperator_CAST:
      return NewCastParser();
    case tflite::BuiltinOperator_MAXIMUM:
      return NewElementwiseParser(OT::MAXIMUM);
    case tflite::BuiltinOperator_MINIMUM:
      return NewElementwiseParser(OT::MINIMUM);
    case tflite::BuiltinOperator_LESS:
      return NewElementwiseParser(OT::LESS);
    case tflite::BuiltinOperator_NEG:
      return NewElementwiseParser(OT::NEG);
    case tflite::BuiltinOperator_GREATER:
      return NewElementwiseParser(OT::GREATER);
    case tflite::BuiltinOperator_GREATER_EQUAL:
      return NewElementwiseParser(OT::GREATER_EQUAL);
    case tflite::BuiltinOperator_LESS_EQUAL:
      return NewElementwiseParser(OT::LESS_EQUAL);
    case tflite::BuiltinOperator_SIN:
      return NewElementwiseParser(OT::SIN);
    case tflite::BuiltinOperator_EQUAL:
      return NewElementwiseParser(OT::EQUAL);
    case tflite::BuiltinOperator_NOT_EQUAL:
      return NewElementwiseParser(OT::NOT_EQUAL);
    case tflite::BuiltinOperator_LOG:
      return NewElementwiseParser(OT::LOG);
    case tflite::BuiltinOperator_SQRT:
      return NewElementwiseParser(OT::SQRT);
    case tflite::BuiltinOperator_RSQRT:
      return NewElementwiseParser(OT::RSQRT);
    case tflite::BuiltinOperator_POW:
      return NewElementwiseParser(OT::POW);
    case tflite::BuiltinOperator_FLOOR_DIV:
      return NewElementwiseParser(OT::FLOOR_DIV);
    case tflite::BuiltinOperator_SQUARE:
      return NewElementwiseParser(OT::SQUARE);
    case tflite::BuiltinOperator_FLOOR_MOD:
      return NewElementwiseParser(OT::FLOOR_MOD);
    case tflite::BuiltinOperator_SQUARED_DIFFERENCE:
      return NewElementwiseParser(OT::SQUARED_DIFF);
    case tflite::BuiltinOperator_ABS:
      return NewElementwiseParser(OT::ABS);
    case tflite::BuiltinOperator_COS:
      return NewElementwiseParser(OT::COS);
    case tflite::BuiltinOperator_ELU:
      return NewElementwiseParser(OT::ELU);
    case tflite::BuiltinOperator_DENSIFY:
      return NewDensifyParser();
    case tflite::BuiltinOperator_BATCH_MATMUL:
      return NewBatchedMatMulParser();
    case tflite::BuiltinOperator_CUMSUM:
      return NewCumsumParser();
    case tflite::BuiltinOperator_GELU:
      return NewElementwiseParser(OT::GELU);
    case 158:  // SIGN, newer than the 2.9 runtime
      return NewElementwiseParser(OT::SIGN);
    default:
      // Codes that are not listed above try the layout table next; a null from it falls through to
      // the Unsupported return.
      if (auto parser = NewLayoutOperationParser(code, allow_quant_ops)) {
        return parser;
      }
      break;
  }
  return std::make_unique<UnsupportedOperationParser>();
}

// A new parser is made for each query and asked directly; the returned status message becomes the
// node's unsupported detail during partitioning.
absl::Status CheckIfSupportedNode(
    const TfLiteContext* context, const TfLiteNode* node,
    const TfLiteRegistration* registration, bool allow_quant_ops,
    const absl::flat_hash_set<int>* excluded_ops) {
  return NewOperationParser(registration, allow_quant_ops, excluded_ops)
      ->IsSupported(context, node, registration);
}

// True only when each index is -1, or points to an in-range tensor with rank at most 4 and no -1
// in dims_signature, whose type, if it is an arena tensor, is in allowed_types. An empty index
// array gives true. For example, a dims_signature of {1,-1,224,3} marks a run-time dimension and
// gives false.
bool IsAllAllowedTensors(TfLiteContext* context,
                         const TfLiteIntArray* tensor_indices,
                         const std::vector<TfLiteType>& allowed_types) {
  for (int i = 0; i < tensor_indices->size; ++i) {
    const int index = tensor_indices->data[i];
    // -1 marks an optional operand that is absent, so it has nothing to check.
    if (index == -1) continue;
    if (index < 0 || static_cast<size_t>(index) >= context->tensors_size) {
      return false;
    }
    const TfLiteTensor& t = context->tensors[index];
    // A rank above 4 cannot be held in the BHWC shape that graph values use.
    if (t.dims != nullptr && t.dims->size > 4) return false;
    if (t.dims_signature != nullptr) {
      const TfLiteIntArray* s = t.dims_signature;
      if (std::find(s->data, s->data + s->size, -1) != s->data + s->size) {
        return false;
      }
    }
    // Only read-write arena tensors are type-checked; constants and other allocation kinds pass
    // here whatever their type, and their conversion is left to the operator's parser.
    if (t.allocation_type == kTfLiteArenaRw &&
        std::find(allowed_types.begin(), allowed_types.end(), t.type) ==
            allowed_types.end()) {
      return false;
    }
  }
  return true;
}

namespace {

// Partitions the context's nodes; `report` gets the text of the unsupported
// operators (empty when every node is taken).
TfLiteIntArray* GetOpsToReplaceImpl(
    TfLiteContext* context, bool allow_quant_ops, int max_delegated_partitions,
    const absl::flat_hash_set<int>* excluded_ops, std::string* report,
    int* total_nodes) {
  // A node is taken only if its parser accepts it and all of its input and output tensors pass
  // IsAllAllowedTensors with the type lists built below.
  tflite::delegates::IsNodeSupportedFn is_supported =
      [allow_quant_ops, excluded_ops](TfLiteContext* context, TfLiteNode* node,
                                      TfLiteRegistration* registration,
                                      std::string* unsupported_details) {
        const absl::Status status = CheckIfSupportedNode(
            context, node, registration, allow_quant_ops, excluded_ops);
        if (!status.ok()) {
          if (unsupported_details) {
            *unsupported_details = std::string(status.message());
          }
          return false;
        }
        // The base lists allow float32 and float16 on both sides; quantized import widens both
        // lists with int8 and uint8.
        std::vector<TfLiteType> allowed_in = {kTfLiteFloat32, kTfLiteFloat16};
        std::vector<TfLiteType> allowed_out = {kTfLiteFloat32, kTfLiteFloat16};
        if (allow_quant_ops) {
          for (auto* list : {&allowed_in, &allowed_out}) {
            list->push_back(kTfLiteInt8);
            list->push_back(kTfLiteUInt8);
          }
        }
        // Per-operator widening: comparisons may output bool, CAST accepts the listed integer and
        // bool types on both sides, ONE_HOT accepts int32 inputs, and SELECT accepts a bool
        // condition input.
        switch (registration->builtin_code) {
          case tflite::BuiltinOperator_LESS:
          case tflite::BuiltinOperator_GREATER:
          case tflite::BuiltinOperator_GREATER_EQUAL:
          case tflite::BuiltinOperator_LESS_EQUAL:
          case tflite::BuiltinOperator_EQUAL:
          case tflite::BuiltinOperator_NOT_EQUAL:
            allowed_out.push_back(kTfLiteBool);
            break;
          case tflite::BuiltinOperator_CAST:
            for (auto* list : {&allowed_in, &allowed_out}) {
              // 17 is uint16, newer than the 2.9 headers.
              list->insert(
                  list->end(),
                  {kTfLiteBool, kTfLiteInt8, kTfLiteUInt8, kTfLiteInt16,
                   static_cast<TfLiteType>(17), kTfLiteInt32, kTfLiteUInt32});
            }
            break;
          case tflite::BuiltinOperator_ONE_HOT:
            allowed_in.push_back(kTfLiteInt32);
            break;
          case tflite::BuiltinOperator_SELECT:
          case tflite::BuiltinOperator_SELECT_V2:
            allowed_in.push_back(kTfLiteBool);
            break;
          default:
            break;
        }
        if (!IsAllAllowedTensors(context, node->inputs, allowed_in) ||
            !IsAllAllowedTensors(context, node->outputs, allowed_out)) {
          if (unsupported_details) {
            *unsupported_details =
                "OP is supported, but tensor type/shape isn't compatible.";
          }
          return false;
        }
        return true;
      };
  tflite::delegates::FP16GraphPartitionHelper partition_helper(context,
                                                               is_supported);
  std::set<std::string> unsupported_nodes_info;
  // The node range from 0 to the largest int32 covers every node in the context.
  if (partition_helper.Partition(&unsupported_nodes_info, 0,
                                 std::numeric_limits<int32_t>::max()) !=
      kTfLiteOk) {
    // On partition failure nothing is delegated and total_nodes is left as the caller set it;
    // DelegatePrepare starts it at 0, so it then reports "The model has no operations."
    return TfLiteIntArrayCreate(0);
  }
  // Only the nodes of the max_delegated_partitions largest partitions are kept; nodes in smaller
  // supported partitions are left to the CPU.
  std::vector<int> ops_to_replace =
      partition_helper.GetNodesOfFirstNLargestPartitions(
          max_delegated_partitions);
  const int total = partition_helper.num_total_nodes();
  if (total_nodes != nullptr) *total_nodes = total;
  const int taken = static_cast<int>(ops_to_replace.size());
  // The report is written only when something was declined and fewer than all nodes were taken.
  // With total 10 and 7 taken it ends "7 operations will run on the GPU, and the remaining 3
  // operations will run on the CPU."; with none taken it ends "No operations will run on the GPU,
  // and all 10 operations will run on the CPU."
  if (!unsupported_nodes_info.empty() && taken < total) {
    std::string unsupported = absl::StrJoin(unsupported_nodes_info, "\n");
    std::string error_message = absl::StrCat(
        "Following operations are not supported by GPU delegate:\n",
        unsupported, "\n");
    if (ops_to_replace.empty()) {
      absl::StrAppend(&error_message,
                      "No operations will run on the GPU, and all ", total);
    } else {
      absl::StrAppend(&error_message, taken,
                      " operations will run on the GPU, and the remaining ",
                      total - taken);
    }
    absl::StrAppend(&error_message, " operations will run on the CPU.");
    // Passing the text through "%s" keeps any % in operator details from being read as a format
    // directive.
    context->ReportError(context, "%s", error_message.c_str());
    if (report != nullptr) *report = error_message;
  }
  return tflite::ConvertVectorToTfLiteIntArray(ops_to_replace);
}

}  // namespace

// The caller owns the returned array; DelegatePrepare holds its own copy in an IntArrayUniquePtr
// so that it is freed.
TfLiteIntArray* GetOpsToReplace(TfLiteContext* context, bool allow_quant_ops,
                                int max_delegated_partitions,
                                const absl::flat_hash_set<int>* excluded_ops) {
  return GetOpsToReplaceImpl(context, allow_quant_ops, max_delegated_partitions,
                             excluded_ops,
                             /*report=*/nullptr, /*total_nodes=*/nullptr);
}

// Registers each model input and output tensor through ObjectReader::ReadNonConstantTensor before
// any operator is parsed, using the same tensor_to_value map that the parsers then use. One index
// out of range fails the whole build, and read-only mmap constants are skipped.
absl::Status PrecreateIOTensors(
    TfLiteContext* context, GraphFloat32* graph, const std::vector<int>& io_ids,
    absl::flat_hash_map<int, int>* quant_conversion_map,
    absl::flat_hash_map<int, Value*>* tensor_to_value) {
  for (int id : io_ids) {
    if (id < 0 || static_cast<size_t>(id) >= context->tensors_size) {
      return absl::OutOfRangeError(absl::StrCat("Tensor index: ", id));
    }
    if (context->tensors[id].allocation_type == kTfLiteMmapRo) continue;
    RETURN_IF_ERROR(ObjectReader::ReadNonConstantTensor(
        context, tensor_to_value, quant_conversion_map, graph, id));
  }
  return absl::OkStatus();
}

// For every input position whose value is flagged as a variable, the parser must have supplied a
// new value id keyed by that position. Example: with position 1 variable and a map of {1: v7}, one
// COPY node that consumes v7 is added and registered with AddUpdate for position 1. A map of {1:
// v7, 2: v8} where position 2 is not variable fails, because an entry is left over.
absl::Status CopyVariableTensorOutputs(
    TfLiteNode* tflite_node, TfLiteRegistration* registration,
    GraphFloat32* graph, ObjectReader& reader,
    const absl::flat_hash_map<int, ValueId>& new_variable_tensor_values) {
  // The map is copied so that matched entries can be erased and leftovers detected afterwards.
  absl::flat_hash_map<int, ValueId> new_variables = new_variable_tensor_values;
  for (int i = 0; i < tflite_node->inputs->size; ++i) {
    Value* value;
    // An input that ReadValue cannot supply is skipped, so it never needs a new value.
    if (!reader.ReadValue(i, &value).ok()) continue;
    if (!value->tensor.is_variable_input) continue;
    auto it = new_variables.find(i);
    if (it == new_variables.end()) {
      // The key is the input position, but the message prints the TFLite tensor index at that
      // position.
      return absl::InvalidArgumentError(absl::StrCat(
          tflite::GetOpNameByRegistration(*registration),
          " did not provide a new value for the variable input tensor with "
          "index ",
          tflite_node->inputs->data[i]));
    }
    Node* copy = graph->NewNode();
    copy->operation.type = ToString(OperationType::COPY);
    RETURN_IF_ERROR(graph->AddConsumer(copy->id, it->second));
    RETURN_IF_ERROR(reader.AddUpdate(copy, i));
    new_variables.erase(it);
  }
  if (!new_variables.empty()) {
    return absl::InvalidArgumentError(
        "More input variable tensors asked to be copied than present on the "
        "node");
  }
  return absl::OkStatus();
}

// Works in two passes: it first picks a parser for every node, failing before the graph is touched
// if one is null, then creates the IO values, then parses the nodes in order. tflite_nodes holds
// positions within nodes_to_replace, not node indices.
absl::Status BuildModelEnforceIO(
    TfLiteContext* context, const TfLiteDelegateParams* delegate_params,
    const std::vector<int>& input_ids, const std::vector<int>& output_ids,
    GraphFloat32* graph, absl::flat_hash_map<int, int>* quant_conversion_map) {
  std::vector<std::unique_ptr<TFLiteOperationParser>> operations;
  std::vector<int> tflite_nodes;
  for (int i = 0; i < delegate_params->nodes_to_replace->size; ++i) {
    TfLiteNode* tflite_node = nullptr;
    TfLiteRegistration* registration = nullptr;
    RETURN_IF_ERROR(GetNodeAndRegistration(
        context, delegate_params->nodes_to_replace->data[i], &tflite_node,
        &registration));
    // The guard checks that input 0 exists and is non-negative before it indexes context->tensors.
    if (registration->builtin_code == tflite::BuiltinOperator_DEQUANTIZE &&
        tflite_node->inputs->size > 0 && tflite_node->inputs->data[0] >= 0 &&
        context->tensors[tflite_node->inputs->data[0]].type == kTfLiteFloat16 &&
        context->tensors[tflite_node->inputs->data[0]].allocation_type ==
            kTfLiteMmapRo) {
      // Its consumers read the float16 constant directly.
      continue;
    }
    // Quantized import is signalled only by a non-null quant_conversion_map, which is the same
    // flag that DelegatePrepare and BuildAndTransform use.
    auto op_parser = NewOperationParser(
        registration, /*allow_quant_ops=*/quant_conversion_map != nullptr);
    if (!op_parser) {
      return absl::UnimplementedError(absl::StrCat(
          "Operation ", registration->builtin_code, "(",
          registration->custom_name ? registration->custom_name : "",
          ") is not supported by TFLite GPU Delegate."));
    }
    operations.push_back(std::move(op_parser));
    tflite_nodes.push_back(i);
  }
  absl::flat_hash_map<int, Value*> tensor_to_value;
  // Inputs are created before outputs, and both before any operator's own tensors are read.
  RETURN_IF_ERROR(PrecreateIOTensors(context, graph, input_ids,
                                     quant_conversion_map, &tensor_to_value));
  RETURN_IF_ERROR(PrecreateIOTensors(context, graph, output_ids,
                                     quant_conversion_map, &tensor_to_value));
  for (size_t i = 0; i < operations.size(); ++i) {
    TfLiteNode* tflite_node;
    TfLiteRegistration* registration;
    RETURN_IF_ERROR(GetNodeAndRegistration(
        context, delegate_params->nodes_to_replace->data[tflite_nodes[i]],
        &tflite_node, &registration));
    ObjectReader reader(graph, context, tflite_node, &tensor_to_value,
                        quant_conversion_map);
    // A parse failure is returned as an internal error prefixed with the operator's name, and no
    // later node is parsed.
    const absl::Status status =
        operations[i]->Parse(tflite_node, registration, graph, &reader);
    if (!status.ok()) {
      return absl::InternalError(
          absl::StrCat(tflite::GetOpNameByRegistration(*registration), ": ",
                       status.message()));
    }
    // Asked only after Parse, since the parser learns the new values for variable inputs while
    // parsing.
    absl::flat_hash_map<int, ValueId> new_value_for_variable_input_tensors =
        operations[i]->GetNewValueIdsForVariableInputNodes();
    RETURN_IF_ERROR(
        CopyVariableTensorOutputs(tflite_node, registration, graph, reader,
                                  new_value_for_variable_input_tensors));
  }
  return absl::OkStatus();
}

// Convenience overload that wraps the graph in a ModelTransformer; false means a transformation
// failed.
bool ApplyModelTransformations(GraphFloat32* graph) {
  ModelTransformer transformer(graph);
  return ApplyModelTransformations(&transformer);
}

namespace {

struct InterpreterInfo {
  std::vector<int> input_tensor_ids;
  std::vector<int> output_tensor_ids;
  GraphFloat32* graph = nullptr;
  // A null map means quant ops are off; a non-null map both turns them on and collects the
  // conversions made during the build.
  std::unique_ptr<absl::flat_hash_map<int, int>> quant_conversion_map;
  // What the delegate learnt, for the caller: the unsupported-operator
  // report of a strict import and the graph build's status.
  std::string unsupported_report;
  // Set by the kernel's init; it stays OK when init never ran, for instance when DelegatePrepare
  // refuses.
  absl::Status build_status;
};

TfLiteStatus DelegatePrepare(TfLiteContext* context, TfLiteDelegate* delegate) {
  auto* info = static_cast<InterpreterInfo*>(delegate->data_);
  // Built once and shared by every import; it keeps no per-call state, because each callback finds
  // its InterpreterInfo through params->delegate->data_.
  static const TfLiteRegistration kRegistration = [] {
    TfLiteRegistration r = {};
    // Builds the whole graph from the delegated subset. The returned pointer becomes the node's
    // user_data, null on failure or when no graph was given.
    r.init = [](TfLiteContext* context, const char* buffer, size_t) -> void* {
      const auto* params =
          reinterpret_cast<const TfLiteDelegateParams*>(buffer);
      auto* info = static_cast<InterpreterInfo*>(params->delegate->data_);
      if (info->graph == nullptr) return nullptr;
      info->build_status = BuildModelEnforceIO(
          context, params, info->input_tensor_ids, info->output_tensor_ids,
          info->graph, info->quant_conversion_map.get());
      if (!info->build_status.ok()) return nullptr;
      // The one-byte token holds no data; only its being non-null matters, and free deletes it.
      return new char(0);
    };
    r.free = [](TfLiteContext*, void* buffer) {
      delete static_cast<char*>(buffer);
    };
    // A failed build leaves user_data null, so the kernel's prepare step fails and
    // ModifyGraphWithDelegate reports an error.
    r.prepare = [](TfLiteContext*, TfLiteNode* node) {
      return node->user_data != nullptr ? kTfLiteOk : kTfLiteError;
    };
    return r;
  }();

  int total_nodes = 0;
  // A single partition with no exclusions; the strict check below needs that partition to cover
  // every node.
  tflite::IntArrayUniquePtr ops_to_replace(GetOpsToReplaceImpl(
      context, /*allow_quant_ops=*/info->quant_conversion_map != nullptr,
      /*max_delegated_partitions=*/1, /*excluded_ops=*/nullptr,
      &info->unsupported_report, &total_nodes));
  // Strict: the whole model or nothing.
  if (total_nodes == 0 || ops_to_replace->size != total_nodes) {
    // The partitioner writes no report when, for example, partitioning failed or only the
    // partition limit left nodes out; a generic reason is then set, so a non-empty report always
    // means a refusal.
    if (info->unsupported_report.empty()) {
      info->unsupported_report = total_nodes == 0
                                     ? "The model has no operations."
                                     : "Not every operation could be taken.";
    }
    return kTfLiteError;
  }
  // The registration's init, and with it the graph build, runs for the replaced subset during this
  // call.
  return context->ReplaceNodeSubsetsWithDelegateKernels(
      context, kRegistration, ops_to_replace.get(), delegate);
}

absl::Status BuildAndTransform(const tflite::FlatBufferModel& flatbuffer,
                               const tflite::OpResolver& op_resolver,
                               GraphFloat32* graph, bool allow_quant_ops,
                               bool fusions) {
  // Declared before the interpreter, which refers to them until it is gone.
  InterpreterInfo info;
  // Zero-initialised so that every callback left unset here is null.
  TfLiteDelegate delegate = {};
  std::unique_ptr<tflite::Interpreter> interpreter;
  tflite::InterpreterBuilder interpreter_builder(flatbuffer, op_resolver);
  if (interpreter_builder(&interpreter) != kTfLiteOk || !interpreter) {
    return absl::InternalError("Unable to prepare TfLite interpreter.");
  }
  // The interpreter's model inputs and outputs become the IO tensors that BuildModelEnforceIO
  // creates first.
  info.input_tensor_ids = interpreter->inputs();
  info.output_tensor_ids = interpreter->outputs();
  info.graph = graph;
  if (allow_quant_ops) {
    info.quant_conversion_map =
        std::make_unique<absl::flat_hash_map<int, int>>();
  }
  delegate.data_ = &info;
  delegate.Prepare = DelegatePrepare;
  // A graph with run-time shapes reaches the delegate too, so that the
  // operators that make them are named in the refusal instead of the
  // runtime declining the delegate without a reason.
  delegate.flags = kTfLiteDelegateFlagsAllowDynamicTensors;

  // The status is examined last, so that the more specific report or build message wins over the
  // generic failure.
  const TfLiteStatus status = interpreter->ModifyGraphWithDelegate(&delegate);
  if (!info.unsupported_report.empty()) {
    // An unsupported-operator refusal is Unimplemented; every other failure below is Internal.
    return absl::UnimplementedError(info.unsupported_report);
  }
  if (!info.build_status.ok()) {
    return absl::InternalError(absl::StrCat(
        "Conversion from TfLite model failed. ", info.build_status.message()));
  }
  if (status != kTfLiteOk) {
    return absl::InternalError("Conversion from TfLite model failed.");
  }
  // Runs only after a full and error-free build; the fusions flag picks which transformation set
  // is applied.
  ModelTransformer transformer(graph);
  if (!(fusions ? ApplyModelTransformations(&transformer)
                : ApplyModelTransformationsWithoutFusions(&transformer))) {
    return absl::InternalError("Graph transformations failed");
  }
  return absl::OkStatus();
}

}  // namespace

// Public entry point with fusions on.
absl::Status BuildFromFlatBuffer(const tflite::FlatBufferModel& flatbuffer,
                                 const tflite::OpResolver& op_resolver,
                                 GraphFloat32* graph, bool allow_quant_ops) {
  return BuildAndTransform(flatbuffer, op_resolver, graph, allow_quant_ops,
                           /*fusions=*/true);
}

// Same import as BuildFromFlatBuffer, but with the transformation set that leaves out fusions.
absl::Status BuildFromFlatBufferWithoutFusions(
    const tflite::FlatBufferModel& flatbuffer,
    const tflite::OpResolver& op_resolver, GraphFloat32* graph,
    bool allow_quant_ops) {
  return BuildAndTransform(flatbuffer, op_resolver, graph, allow_quant_ops,
                           /*fusions=*/false);
}

}  // namespace sorvane
