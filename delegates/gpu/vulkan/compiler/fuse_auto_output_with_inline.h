#ifndef DELEGATES_GPU_VULKAN_COMPILER_FUSE_AUTO_OUTPUT_WITH_INLINE_H_
#define DELEGATES_GPU_VULKAN_COMPILER_FUSE_AUTO_OUTPUT_WITH_INLINE_H_

#include <vector>

#include "absl/container/flat_hash_set.h"
#include "compat/tflite/gpu/model.h"
#include "compat/tflite/gpu/model_transformer.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Appends the code of a one-input, one-output consumer that keeps its
// input's shape to its producer's, both working on value_0, so the value
// between them never reaches memory. Every node must carry
// CompiledNodeAttributes.
// With `round_to_half` the value between them is rounded to float16, as
// storing it would (RoundToHalf, which the shader declares).
class FuseAutoOutputWithInline : public SequenceTransformation {
 public:
  // Values in `kept` (not owned; may be null) are never fused away: the
  // caller reads them.
  explicit FuseAutoOutputWithInline(
      bool round_to_half = false,
      const absl::flat_hash_set<ValueId>* kept = nullptr)
      : round_to_half_(round_to_half), kept_(kept) {}
  int ExpectedSequenceLength() const final { return 2; }
  TransformResult ApplyToNodesSequence(const std::vector<Node*>& sequence,
                                       GraphFloat32* graph) final;

 private:
  const bool round_to_half_;
  const absl::flat_hash_set<ValueId>* const kept_;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_COMPILER_FUSE_AUTO_OUTPUT_WITH_INLINE_H_
