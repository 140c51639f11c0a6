#ifndef DELEGATES_GPU_VULKAN_COMPILER_COMPILED_NODE_H_
#define DELEGATES_GPU_VULKAN_COMPILER_COMPILED_NODE_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "compat/tflite/gpu/model.h"
#include "compat/tflite/gpu/model_transformer.h"
#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Appends `source`'s objects, parameters and node indices to `target`'s,
// renaming those of `source`'s names that `target` already uses: the name
// gets a number appended, counting from the target's number of names on,
// skipping numbers that give a name either side already uses. The source's
// text is rewritten to the new names; merging it into the target's text is
// the caller's. On failure both may be partly changed.
absl::Status MergeCode(CompiledNodeAttributes* attr,
                       CompiledNodeAttributes* merged_attr);

// The node's compile state; null when it has none.
inline CompiledNodeAttributes* GetCompiledAttributes(Node* node) {
  return node->operation.TryGetAttributes<CompiledNodeAttributes>();
}

// Whether the first outputs of `a` and `b` exist and have one shape.
bool SameOutputShape(const GraphFloat32& graph, NodeId a, NodeId b);

// Whether `kept` (may be null) holds one of `values`: a fusion that would
// remove it is skipped.
inline bool AnyKept(const absl::flat_hash_set<ValueId>* kept,
                    const std::vector<Value*>& values) {
  if (kept == nullptr) return false;
  for (const Value* value : values) {
    if (kept->contains(value->id)) return true;
  }
  return false;
}

// Ends the fusion of `consumer` into `producer`: the producer's type names
// both, and the consumer goes, the producer writing its outputs.
TransformResult RemoveFusedConsumer(Node* producer, Node* consumer,
                                    GraphFloat32* graph);

inline bool IsZero(const Vec3<uint32_t>& v) {
  return v.x == 0 && v.y == 0 && v.z == 0;
}

// `text` with every identifier that equals a key replaced by its value, in
// one left-to-right pass; parts of longer identifiers (value_1 inside
// value_10) stay, and replaced text is not scanned again.
std::string ReplaceIdentifiers(
    absl::string_view text,
    const std::vector<std::pair<std::string, std::string>>& replacements);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_COMPILER_COMPILED_NODE_H_
