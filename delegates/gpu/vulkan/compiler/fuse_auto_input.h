#ifndef DELEGATES_GPU_VULKAN_COMPILER_FUSE_AUTO_INPUT_H_
#define DELEGATES_GPU_VULKAN_COMPILER_FUSE_AUTO_INPUT_H_

#include "absl/container/flat_hash_set.h"
#include "compat/tflite/gpu/model.h"
#include "compat/tflite/gpu/model_transformer.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Pulls the producers of a node's inputs into the node: each producer's
// code runs first and leaves its result in the value_k the node reads, so
// the values between them never reach memory. Only producers of the node's
// output shape, with no other consumer, one output and no conflicting
// fixed work group qualify.
// With `round_to_half` each producer's result is rounded to float16, as
// storing it would (RoundToHalf, which the shader declares).
class FuseAutoInput : public NodeTransformation {
 public:
  // Values in `kept` (not owned; may be null) are never fused away: the
  // caller reads them.
  explicit FuseAutoInput(bool round_to_half = false,
                         const absl::flat_hash_set<ValueId>* kept = nullptr)
      : round_to_half_(round_to_half), kept_(kept) {}
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final;

 private:
  const bool round_to_half_;
  const absl::flat_hash_set<ValueId>* const kept_;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_COMPILER_FUSE_AUTO_INPUT_H_
