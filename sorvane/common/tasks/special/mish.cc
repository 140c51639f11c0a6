/*
 * Matches exp, an add of the scalar 1, log, tanh and a multiply back by exp's input, starting at
 * the exp node, and turns the five nodes into one MISH elementwise GPU operation. Each step
 * fetches the next node of the expected type and returns NotFound or that step's own error on a
 * mismatch. Only the final CommitPattern call writes `consumed_nodes` and `gpu_subgraph`.
 */
#include "sorvane/common/tasks/special/mish.h"

#include <memory>
#include <utility>
#include <vector>

#include "sorvane/common/operations.h"
#include "sorvane/common/tasks/elementwise.h"
#include "sorvane/common/tasks/special/chain_nodes.h"
#include "sorvane/common/tasks/special/pattern_checks.h"
#include "util/task/status_macros.h"

namespace sorvane {

absl::Status TryMish(const GpuInfo& gpu_info, CalculationsPrecision precision,
                     const GraphFloat32& graph, NodeId first_node_id,
                     const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
                     std::set<NodeId>* consumed_nodes,
                     GPUOperationsSubgraph* gpu_subgraph) {
  constexpr char kNotSuitable[] = "Mish not suitable.";
  // Built once so every mismatch below returns the same status; the same text goes into the
  // pattern, so closure failures read alike.
  const absl::Status not_suitable = absl::NotFoundError(kNotSuitable);
  Node* exp = graph.GetNode(first_node_id);
  RETURN_IF_ERROR(CheckIfValidNodeOfType(exp, OperationType::EXP));
  const std::vector<Value*> exp_inputs = graph.FindInputs(exp->id);
  // The exp must read exactly one value; that value is x, which the multiply has to read again at
  // the end.
  if (exp_inputs.size() != 1) return not_suitable;
  const Value* x = exp_inputs[0];
  Node* add;
  RETURN_IF_ERROR(GetNextSingleNode(graph, *exp, OperationType::ADD, &add));
  // A single graph input means the add's other operand comes from the node itself; it is read next
  // and must equal exactly 1.0f.
  if (graph.FindInputs(add->id).size() != 1) return not_suitable;
  float one;
  RETURN_IF_ERROR(GetElementwiseScalarValue(*add, &one));
  if (one != 1.0f) return not_suitable;
  Node* log;
  RETURN_IF_ERROR(GetNextSingleNode(graph, *add, OperationType::LOG, &log));
  Node* tanh;
  RETURN_IF_ERROR(GetNextSingleNode(graph, *log, OperationType::TANH, &tanh));
  Node* mul;
  RETURN_IF_ERROR(GetNextSingleNode(graph, *tanh, OperationType::MUL, &mul));
  const std::vector<Value*> mul_inputs = graph.FindInputs(mul->id);
  // x may be either multiply input; any input count other than two, or two inputs of which neither
  // is x, rejects the match.
  if (mul_inputs.size() != 2 ||
      (mul_inputs[0]->id != x->id && mul_inputs[1]->id != x->id)) {
    return not_suitable;
  }
  FusedPattern pattern;
  pattern.nodes = {exp->id, add->id, log->id, tanh->id, mul->id};
  pattern.inputs = exp_inputs;
  pattern.outputs = graph.FindOutputs(mul->id);
  pattern.name = "mish";
  pattern.not_suitable = kNotSuitable;
  // Checked before the descriptor lookup below indexes outputs[0].
  if (pattern.outputs.empty()) return not_suitable;
  auto src = tensor_descriptors.find(x->id);
  auto dst = tensor_descriptors.find(pattern.outputs[0]->id);
  if (src == tensor_descriptors.end() || dst == tensor_descriptors.end()) {
    return not_suitable;
  }
  // Runs before the kernel is created; CommitPattern repeats it before anything is written.
  RETURN_IF_ERROR(CheckPatternIsClosed(graph, pattern));
  OperationDef definition;
  definition.precision = precision;
  definition.src_tensors = {src->second};
  definition.dst_tensors = {dst->second};
  ASSIGN_OR_RETURN(GPUOperation operation,
                   CreateElementwiseOneInput(gpu_info, definition,
                                             OperationType::MISH));
  return CommitPattern(graph, pattern,
                       std::make_unique<GPUOperation>(std::move(operation)),
                       consumed_nodes, gpu_subgraph);
}

}  // namespace sorvane
