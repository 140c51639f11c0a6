/*
 * Helpers shared by the fusion passes. MergeCode appends one node's compiled code to another's: it
 * first rewrites the source's clashing names through Rename, then moves its objects, parameters
 * and node indices across. RemoveFusedConsumer finishes a producer–consumer fusion in the graph.
 * SameOutputShape and ReplaceIdentifiers serve the fusion checks and the renumbering of value_ and
 * input_data_ names in shader text.
 */
#include "delegates/gpu/vulkan/compiler/compiled_node.h"

#include <cctype>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/compiler/rename.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// The cast to unsigned char keeps std::isalnum defined for negative chars. Digits count too, so
// "1value_1" is scanned as one word and is not replaced.
bool IsIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

absl::Status MergeCode(CompiledNodeAttributes* attr,
                       CompiledNodeAttributes* merged_attr) {
  // Only names the target already holds must change; the source's other names are carried over as
  // they are.
  absl::flat_hash_set<std::string> known_names;
  for (const Variable& parameter : merged_attr->code.parameters) {
    known_names.insert(parameter.name);
  }
  for (const auto& object : merged_attr->code.objects) {
    known_names.insert(object.first);
  }
  // Every name in use on either side, so that a new name clashes with none.
  absl::flat_hash_set<std::string> used_names = known_names;
  for (const Variable& parameter : attr->code.parameters) {
    used_names.insert(parameter.name);
  }
  for (const auto& object : attr->code.objects) {
    used_names.insert(object.first);
  }

  // The suffix counter starts at the target's name count. For example, target parameters w and h
  // plus object o give 3, so a clashing w first tries w3.
  int index = static_cast<int>(merged_attr->code.parameters.size() +
                               merged_attr->code.objects.size());
  // Rename may ask for a name more than once; it must get one answer.
  absl::flat_hash_map<std::string, std::string> new_names;
  absl::Status status = Rename(
      [&](absl::string_view name) -> std::string {
        // A name the target lacks stays, even if it ends up next to a renamed one.
        if (!known_names.contains(name)) return std::string(name);
        auto it = new_names.find(name);
        if (it != new_names.end()) return it->second;
        std::string new_name;
        // The counter is shared by all renamed names and never goes back, so w3 and then h4 can
        // follow each other.
        do {
          new_name = absl::StrCat(name, index++);
        } while (used_names.contains(new_name));
        used_names.insert(new_name);
        new_names.emplace(std::string(name), new_name);
        return new_name;
      },
      &attr->code);
  if (!status.ok()) return status;

  // Moved only after a successful rename, so the target receives the already rewritten names.
  for (auto& object : attr->code.objects) {
    merged_attr->code.objects.push_back(std::move(object));
  }
  for (Variable& parameter : attr->code.parameters) {
    merged_attr->code.parameters.push_back(std::move(parameter));
  }
  for (uint32_t node_index : attr->node_indices) {
    merged_attr->node_indices.push_back(node_index);
  }
  return absl::OkStatus();
}

TransformResult RemoveFusedConsumer(Node* producer, Node* consumer,
                                    GraphFloat32* graph) {
  // The type is extended before the removal, so it is set even when the removal fails.
  absl::StrAppend(&producer->operation.type, "+", consumer->operation.type);
  const NodeId removed = consumer->id;
  if (!RemoveFollowingNode(graph, consumer, producer).ok()) {
    return {TransformStatus::INVALID,
            absl::StrCat("Unable to remove node ", removed)};
  }
  return {TransformStatus::APPLIED, ""};
}

// Only the first output of each node is compared; a node without outputs gives false.
bool SameOutputShape(const GraphFloat32& graph, NodeId a, NodeId b) {
  const std::vector<Value*> a_outputs = graph.FindOutputs(a);
  const std::vector<Value*> b_outputs = graph.FindOutputs(b);
  return !a_outputs.empty() && !b_outputs.empty() &&
         a_outputs[0]->tensor.shape == b_outputs[0]->tensor.shape;
}

std::string ReplaceIdentifiers(
    absl::string_view text,
    const std::vector<std::pair<std::string, std::string>>& replacements) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!IsIdentifierChar(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    // Takes the longest run of identifier characters, so a key cannot match inside a longer word.
    size_t end = i;
    while (end < text.size() && IsIdentifierChar(text[end])) ++end;
    const absl::string_view word = text.substr(i, end - i);
    const std::string* replacement = nullptr;
    // The first matching pair wins; later pairs with the same key are ignored.
    for (const auto& [from, to] : replacements) {
      if (word == from) {
        replacement = &to;
        break;
      }
    }
    if (replacement != nullptr) {
      out.append(*replacement);
    } else {
      out.append(word.data(), word.size());
    }
    i = end;
  }
  return out;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
