/*
 * Fuses into a node the producers of its inputs, when a producer is that value's only writer and
 * the value's only reader is the node. Each fused producer's code is renumbered so that its
 * value_0 becomes the node's value_k. Its remaining inputs get value numbers beyond the node's
 * own. The node's input list is rebuilt in the order the input_data_ indices are handed out. The
 * final text holds the loads, then each producer's block, then the node's original code.
 */
#include "delegates/gpu/vulkan/compiler/fuse_auto_input.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/compiler/compiled_node.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// One line that reads input_data_<input_index> at the thread's gid into value_<value_index>.
std::string Load(int value_index, int input_index) {
  return absl::StrCat("  value_", value_index, " = $input_data_", input_index,
                      "[gid.x, gid.y, gid.z]$;\n");
}

}  // namespace

TransformResult FuseAutoInput::ApplyToNode(Node* node, GraphFloat32* graph) {
  CompiledNodeAttributes* attr = GetCompiledAttributes(node);
  if (attr == nullptr) {
    return {TransformStatus::INVALID, "Node without compiled code"};
  }
  if (attr->code.input != IoMode::AUTO) return {TransformStatus::SKIPPED, ""};
  Vec3<uint32_t> workgroup = attr->code.workgroup;

  std::vector<std::pair<ValueId, int>> direct_inputs;
  std::vector<std::pair<Node*, int>> fused_nodes;
  const std::vector<Value*> inputs = graph->FindInputs(node->id);
  // Every input starts as a direct input and is popped again once its producer qualifies.
  for (int k = 0; k < static_cast<int>(inputs.size()); ++k) {
    const ValueId value = inputs[k]->id;
    direct_inputs.push_back({value, k});
    // A value that other nodes also read must still be written, so its producer stays.
    if (graph->FindConsumers(value).size() > 1) continue;
    if (kept_ != nullptr && kept_->contains(value)) continue;
    Node* producer = graph->FindProducer(value);
    // No producer means a graph input; it stays a direct load.
    if (producer == nullptr) continue;
    CompiledNodeAttributes* producer_attr = GetCompiledAttributes(producer);
    if (producer_attr == nullptr) {
      return {TransformStatus::INVALID, "Node without compiled code"};
    }
    // The producer must write this value alone, with AUTO output and a matching or zero workload.
    if (graph->FindOutputs(producer->id).size() != 1 ||
        producer_attr->code.output != IoMode::AUTO ||
        !(producer_attr->code.workload == attr->code.workload ||
          IsZero(producer_attr->code.workload))) {
      continue;
    }
    // The producer's code runs at the node's positions: only a producer of
    // the node's output shape computes the right elements there.
    if (!SameOutputShape(*graph, producer->id, node->id)) continue;
    if (!IsZero(producer_attr->code.workgroup)) {
      // Two shaders with fixed work groups are never fused into one.
      if (!IsZero(workgroup)) continue;
      workgroup = producer_attr->code.workgroup;
    }
    fused_nodes.push_back({producer, k});
    direct_inputs.pop_back();
  }
  if (fused_nodes.empty()) return {TransformStatus::SKIPPED, ""};

  {
    // If any value would be read twice, either as the same value on two inputs or as one shared by
    // the node and a producer, the whole fusion is skipped.
    absl::flat_hash_set<ValueId> all_inputs;
    size_t count = 0;
    for (const auto& [producer, k] : fused_nodes) {
      for (const Value* input : graph->FindInputs(producer->id)) {
        all_inputs.insert(input->id);
        ++count;
      }
    }
    for (const Value* input : inputs) {
      all_inputs.insert(input->id);
      ++count;
    }
    if (all_inputs.size() != count) return {TransformStatus::SKIPPED, ""};
  }

  // All links are dropped so that the inputs can be re-added below in the order the input_data_
  // numbers follow.
  for (const Value* input : inputs) {
    if (!graph->RemoveConsumer(node->id, input->id).ok()) {
      return {TransformStatus::INVALID, ""};
    }
  }

  std::string operation_type;
  std::string source_code;
  std::string values;
  const std::string node_source = std::move(attr->code.source_code);
  attr->code.source_code.clear();
  // Starts at the node's last input index, so the first ++ gives inputs.size(). A producer's extra
  // inputs therefore never reuse the node's value numbers.
  int extra_input_index = static_cast<int>(inputs.size()) - 1;
  int input_data_index = 0;
  for (const auto& [producer, k] : fused_nodes) {
    CompiledNodeAttributes* producer_attr = GetCompiledAttributes(producer);
    const std::vector<Value*> producer_inputs = graph->FindInputs(producer->id);
    std::vector<std::pair<std::string, std::string>> replacements;
    for (int i = 0; i < static_cast<int>(producer_inputs.size()); ++i) {
      // For example, take a node with two inputs whose producer at k=1 has two inputs. The
      // producer's value_0 becomes value_1 and reads input_data_0; its value_1 becomes value_2 and
      // reads input_data_1. input_data_index then becomes 2, so the node's direct input 0 loads
      // from input_data_2.
      const int value_index = i == 0 ? k : ++extra_input_index;
      replacements.push_back(
          {absl::StrCat("value_", i), absl::StrCat("value_", value_index)});
      replacements.push_back(
          {absl::StrCat("input_data_", i),
           absl::StrCat("input_data_", input_data_index + i)});
      // A producer that does its own reading gets no load lines, only renumbered names.
      if (producer_attr->code.input == IoMode::AUTO) {
        values.append(Load(value_index, input_data_index + i));
      }
      if (!graph->AddConsumer(node->id, producer_inputs[i]->id).ok()) {
        return {TransformStatus::INVALID, ""};
      }
    }
    input_data_index += static_cast<int>(producer_inputs.size());

    for (Variable& parameter : producer_attr->code.parameters) {
      // Parameter names go through the same replacements, so they still match the rewritten text
      // before MergeCode resolves clashes.
      parameter.name = ReplaceIdentifiers(parameter.name, replacements);
    }
    producer_attr->code.source_code =
        ReplaceIdentifiers(producer_attr->code.source_code, replacements);
    if (!MergeCode(producer_attr, attr).ok()) {
      return {TransformStatus::INVALID, "Unable to merge the code"};
    }
    // Braces keep each producer's locals out of the later blocks.
    absl::StrAppend(&source_code, "{\n", producer_attr->code.source_code,
                    "\n}");
    if (round_to_half_) {
      absl::StrAppend(&source_code, "\n  value_", k, " = RoundToHalf(value_", k,
                      ");\n");
    }
    if (!operation_type.empty()) operation_type.append(",");
    operation_type.append(producer->operation.type);
    // The value between them is read by the node alone; with both links
    // gone it would dangle as a graph input and output.
    const std::vector<Value*> producer_outputs =
        graph->FindOutputs(producer->id);
    if (!graph->DeleteNode(producer->id).ok()) {
      return {TransformStatus::INVALID, ""};
    }
    for (const Value* output : producer_outputs) {
      if (!graph->DeleteValue(output->id).ok()) {
        return {TransformStatus::INVALID, ""};
      }
    }
  }

  for (int i = 0; i < static_cast<int>(direct_inputs.size()); ++i) {
    const auto& [value, k] = direct_inputs[i];
    // Direct inputs follow all producer inputs, in their original order k.
    values.append(Load(k, input_data_index + i));
    if (!graph->AddConsumer(node->id, value).ok()) {
      return {TransformStatus::INVALID, ""};
    }
  }
  // The loads are now written into the text itself, so the node leaves AUTO input, and a second
  // pass skips it at the check above.
  attr->code.input = IoMode::DECLARE_ONLY;
  node->operation.type =
      absl::StrCat(node->operation.type, "(", operation_type, ")");
  // The node's original code comes last, after every value_k it reads has been set.
  attr->code.source_code =
      absl::StrCat(values, source_code, "{//FUSED", node->operation.type, "\n",
                   node_source, "\n}");
  return {TransformStatus::APPLIED, ""};
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
