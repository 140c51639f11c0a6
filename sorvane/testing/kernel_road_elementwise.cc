/*
 * Makers for elementwise node types, plus the import step that shapes the graph they run on. Each
 * maker parses the node's type, reads its shapes and attributes, and calls a task factory,
 * choosing the broadcast form when the first input's shape differs from the output's. Made turns
 * the factory result into a MadeKernel and each refusal into Unimplemented. ImportForKernelRoad
 * edits the model bytes before import and patches the imported graph afterwards, keeping
 * per-output maps that link the two steps.
 */
#include "sorvane/testing/kernel_road_elementwise.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tasks/add.h"
#include "sorvane/common/tasks/cast.h"
#include "sorvane/common/tasks/elementwise.h"
#include "sorvane/common/tasks/lstm.h"
#include "sorvane/common/tasks/prelu.h"
#include "sorvane/common/tasks/quantize_and_dequantize.h"
#include "sorvane/common/tasks/relu.h"
#include "sorvane/common/tasks/resampler.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {
namespace {

using ::orvanta::model_tools::ModelEditor;

// Moves the returned operation onto the heap with no weights description. A failed status keeps
// its message, prefixed by the node type.
absl::StatusOr<MadeKernel> Made(const KernelRequest& request,
                                absl::StatusOr<GPUOperation> op) {
  if (!op.ok()) {
    return absl::UnimplementedError(absl::StrCat(
        request.node->operation.type, ": ", op.status().message()));
  }
  return MadeKernel{std::make_unique<GPUOperation>(std::move(*op)), {}};
}

OperationType TypeOf(const KernelRequest& request) {
  return OperationTypeFromString(request.node->operation.type);
}

// The broadcast factory is used when the shapes differ, for example input 1x1x1x8 feeding output
// 1x4x4x8.
absl::StatusOr<MadeKernel> MakeOneInput(const KernelRequest& request) {
  const OperationType type = TypeOf(request);
  if (request.input_shapes[0] != request.output_shapes[0]) {
    return Made(request, CreateElementwiseOneInputWithBroadcast(
                             *request.gpu_info, request.definition, type,
                             request.input_shapes[0], request.output_shapes[0]));
  }
  return Made(request, CreateElementwiseOneInput(*request.gpu_info,
                                                 request.definition, type));
}

// The selector's rule: three or more inputs, or two whose channel counts
// and the output's are multiples of 4 with the first differing from the
// output or the second.
bool GoesToAddKernel(const KernelRequest& request) {
  const std::vector<BHWC>& in = request.input_shapes;
  if (in.size() >= 3) return true;
  if (in.size() != 2) return false;
  const int c0 = in[0].c, c1 = in[1].c, out = request.output_shapes[0].c;
  // Example: c0=4, c1=8, out=8 passes, since all are multiples of 4 and c0 differs from out. With
  // c0=c1=out=8 the result is false, and the node takes the two-input elementwise path.
  return c0 % 4 == 0 && c1 % 4 == 0 && out % 4 == 0 && (c0 != out || c0 != c1);
}

absl::StatusOr<MadeKernel> MakeTwoOperand(const KernelRequest& request) {
  const OperationType type = TypeOf(request);
  const BHWC& out = request.output_shapes[0];
  // The add kernel gets every input's channel count, so three or more inputs always end here for
  // ADD.
  if (type == OperationType::ADD && GoesToAddKernel(request)) {
    std::vector<int> channels;
    for (const BHWC& s : request.input_shapes) channels.push_back(s.c);
    return Made(request, CreateAdd(request.definition, channels, out.c));
  }
  // With one runtime input, the second operand is the constant carried in ElementwiseAttributes.
  if (request.input_shapes.size() == 1) {
    const auto* attr =
        request.node->operation.TryGetAttributes<ElementwiseAttributes>();
    if (attr == nullptr) {
      // gelu and mish of one input: only the one-operand table has them.
      if (type == OperationType::GELU || type == OperationType::MISH) {
        return MakeOneInput(request);
      }
      return absl::UnimplementedError(absl::StrCat(
          request.node->operation.type, ": one input and no constant"));
    }
    if (request.input_shapes[0] != out) {
      return Made(request, CreateElementwiseWithBroadcast(
                               *request.gpu_info, request.definition, type,
                               *attr, request.input_shapes[0], out));
    }
    return Made(request, CreateElementwise(*request.gpu_info,
                                           request.definition, type, *attr));
  }
  // For types other than ADD, zero inputs or three or more are refused here.
  if (request.input_shapes.size() != 2) {
    return absl::UnimplementedError(
        absl::StrCat(request.node->operation.type, ": ",
                     request.input_shapes.size(), " inputs"));
  }
  // Only the first input's shape decides broadcasting. The non-broadcast factory is passed the
  // second input's shape and the output's.
  if (request.input_shapes[0] != out) {
    return Made(request, CreateElementwiseTwoInputWithBroadcast(
                             request.definition, type, request.input_shapes[0],
                             request.input_shapes[1], out));
  }
  return Made(request, CreateElementwiseTwoInput(request.definition, type,
                                                 request.input_shapes[1], out));
}

// A node without attributes of type T yields InvalidArgument, not Unimplemented, so the road sees
// it as a malformed node rather than a declined one.
template <typename T>
absl::StatusOr<const T*> NodeAttributes(const KernelRequest& request) {
  const T* attr = request.node->operation.TryGetAttributes<T>();
  if (attr == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        request.node->operation.type, ": the node carries no attributes"));
  }
  return attr;
}

absl::StatusOr<MadeKernel> MakeReLU(const KernelRequest& request) {
  absl::StatusOr<const ReLUAttributes*> attr =
      NodeAttributes<ReLUAttributes>(request);
  if (!attr.ok()) return attr.status();
  return Made(request, CreateReLU(request.definition, **attr));
}

absl::StatusOr<MadeKernel> MakePReLU(const KernelRequest& request) {
  absl::StatusOr<const PReLUAttributes*> attr =
      NodeAttributes<PReLUAttributes>(request);
  if (!attr.ok()) return attr.status();
  return Made(request,
              CreatePReLU(*request.gpu_info, request.definition, **attr));
}

absl::StatusOr<MadeKernel> MakeQuantizeAndDequantize(
    const KernelRequest& request) {
  absl::StatusOr<const QuantizeAndDequantizeAttributes*> attr =
      NodeAttributes<QuantizeAndDequantizeAttributes>(request);
  if (!attr.ok()) return attr.status();
  return Made(request, CreateQuantizeAndDequantize(request.definition, **attr));
}

// Takes the larger of the two opcode fields, so the code is found whichever field the model fills.
// `at` throws on an opcode index outside the table.
int BuiltinCode(const tflite::ModelT& model, const tflite::OperatorT& op) {
  const tflite::OperatorCodeT& c = *model.operator_codes.at(op.opcode_index);
  return std::max<int>(c.builtin_code, c.deprecated_builtin_code);
}

// The node writing the value of model tensor `ref`.
Node* ProducerOf(const GraphFloat32& graph, int ref) {
  // Several values can carry the same model tensor ref. The first one that has a producer wins,
  // and null is returned when none has one.
  for (const Value* v : graph.values()) {
    if (v->tensor.ref != ref) continue;
    if (Node* node = graph.FindProducer(v->id)) return node;
  }
  return nullptr;
}

}  // namespace

absl::Status ImportForKernelRoad(absl::string_view model, GraphFloat32* graph) {
  // A model the editor cannot parse ends the import with that error.
  ASSIGN_OR_RETURN(ModelEditor editor, ModelEditor::FromBytes(model));
  tflite::SubGraphT& subgraph = editor.subgraph();
  // By the model tensor each rewritten operator writes.
  std::map<int, std::vector<int>> more_addends;
  std::map<int, float> one_value_alphas;
  for (const auto& op : subgraph.operators) {
    const int code = BuiltinCode(editor.model(), *op);
    // Example: inputs {3,4,5,6} writing tensor 7 record more_addends[7] = {5,6}, and the operator
    // keeps inputs {3,4}.
    if (code == tflite::BuiltinOperator_ADD_N && op->inputs.size() > 2) {
      // The importer takes two; the rest are linked to its node below.
      more_addends[op->outputs[0]].assign(op->inputs.begin() + 2,
                                          op->inputs.end());
      op->inputs.resize(2);
    } else if (code == tflite::BuiltinOperator_PRELU && op->inputs.size() == 2) {
      const tflite::TensorT& x = *subgraph.tensors.at(op->inputs[0]);
      const tflite::TensorT& alpha = *subgraph.tensors.at(op->inputs[1]);
      const std::vector<uint8_t>& data =
          editor.model().buffers.at(alpha.buffer)->data;
      // The channel count is the last dimension. A tensor with no shape counts as one channel.
      const int channels = x.shape.empty() ? 1 : x.shape.back();
      // Only a float32 alpha holding exactly one float, on an input of more than one channel, is
      // rewritten. Any other PRELU is left for the importer as it is.
      if (alpha.type != tflite::TensorType_FLOAT32 ||
          data.size() != sizeof(float) || channels == 1) {
        continue;
      }
      // Imported as one value per channel, then narrowed to the one value.
      float value;
      std::memcpy(&value, data.data(), sizeof(value));
      one_value_alphas[op->outputs[0]] = value;
      // With 3 channels and value 0.25, the new constant is {0.25, 0.25, 0.25}, and the operator
      // reads it as its second input.
      op->inputs[1] = editor.AddConstTensor(
          alpha.name + "_per_channel", tflite::TensorType_FLOAT32, {channels},
          std::vector<float>(channels, value));
    }
  }
  // With nothing rewritten, the original bytes are imported and the editor's copy is unused.
  if (more_addends.empty() && one_value_alphas.empty()) {
    return ImportModel(model, /*fusions=*/false, graph);
  }
  RETURN_IF_ERROR(ImportModel(editor.Serialize(), /*fusions=*/false, graph));
  for (const auto& [output, addends] : more_addends) {
    // The add node is found through the model tensor the ADD_N wrote. It must be an "add" node, or
    // the import fails.
    Node* add = ProducerOf(*graph, output);
    if (add == nullptr || add->operation.type != "add") {
      return absl::InternalError("ADD_N: no add node for its output");
    }
    // Each extra addend's graph value is attached to the add node as a further input, in the
    // operator's original input order. A tensor without a graph value fails the import.
    for (int ref : addends) {
      const std::vector<Value*> all = graph->values();
      const auto value = std::find_if(all.begin(), all.end(), [&](Value* v) {
        return v->tensor.ref == ref;
      });
      if (value == all.end()) {
        return absl::InternalError(
            absl::StrCat("ADD_N: input tensor ", ref, " has no graph value"));
      }
      RETURN_IF_ERROR(graph->AddConsumer(add->id, (*value)->id));
    }
  }
  // The importer built a per-channel alpha from the expanded constant. It is replaced by a
  // one-element Linear alpha so that the kernel sees the one-value form.
  for (const auto& [output, value] : one_value_alphas) {
    Node* prelu = ProducerOf(*graph, output);
    if (prelu == nullptr || prelu->operation.type != "prelu") {
      return absl::InternalError("PRELU: no prelu node for its output");
    }
    Tensor<Linear, DataType::FLOAT32> alpha;
    alpha.shape = Linear(1);
    alpha.data = {value};
    PReLUAttributes attr;
    attr.alpha = std::move(alpha);
    prelu->operation.attributes = std::move(attr);
  }
  return absl::OkStatus();
}

// Entries already in the map for these types are overwritten.
void AddElementwiseMakers(std::map<std::string, KernelMaker>* makers) {
  for (const char* type :
       {"abs", "copy", "cos", "elu", "exp", "hard_swish", "log", "neg",
        "rsqrt", "sigmoid", "sign", "sin", "sqrt", "square", "tanh"}) {
    (*makers)[type] = MakeOneInput;
  }
  // gelu and mish sit with the two-operand types. MakeTwoOperand sends a one-input node without a
  // constant on to MakeOneInput.
  for (const char* type :
       {"add", "div", "equal", "gelu", "greater", "greater_equal", "less",
        "less_equal", "maximum", "minimum", "mish", "mul", "not_equal", "pow",
        "squared_diff", "subtract"}) {
    (*makers)[type] = MakeTwoOperand;
  }
  (*makers)["relu"] = MakeReLU;
  (*makers)["prelu"] = MakePReLU;
  (*makers)["quantize_and_dequantize"] = MakeQuantizeAndDequantize;
  (*makers)["cast"] = [](const KernelRequest& request) {
    // cast, resampler and lstm use no shapes or attributes here, only the definition and the GPU
    // description.
    return Made(request, CreateCast(request.definition, *request.gpu_info));
  };
  (*makers)["resampler"] = [](const KernelRequest& request) {
    return Made(request, CreateResampler(*request.gpu_info, request.definition));
  };
  (*makers)["lstm"] = [](const KernelRequest& request) {
    return Made(request, CreateLSTM(request.definition, *request.gpu_info));
  };
}

}  // namespace sorvane::testing
