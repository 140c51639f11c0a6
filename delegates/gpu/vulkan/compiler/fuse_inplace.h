#ifndef DELEGATES_GPU_VULKAN_COMPILER_FUSE_INPLACE_H_
#define DELEGATES_GPU_VULKAN_COMPILER_FUSE_INPLACE_H_

#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "compat/tflite/gpu/model.h"
#include "compat/tflite/gpu/model_transformer.h"
#include "delegates/gpu/vulkan/compiler/preprocessor.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// A node shader marks where a following element-wise operation may be
// inlined with "$inplace_update:NAME$", NAME being the value to update.

// Drops every inplace-update element and counts them.
class EmptyInplaceRewrite : public InlineRewrite {
 public:
  RewriteResult Rewrite(absl::string_view input, std::string* output) final;

  int num_rewrites() const { return num_rewrites_; }

 private:
  int num_rewrites_ = 0;
};

// Puts `code`, in a block of its own, in place of every inplace-update
// element, with value_0 in it standing for the element's value.
class InplaceCodeRewrite : public InlineRewrite {
 public:
  explicit InplaceCodeRewrite(std::string code) : code_(std::move(code)) {}

  RewriteResult Rewrite(absl::string_view input, std::string* output) final;

 private:
  const std::string code_;
};

// Inlines a one-input, one-output consumer at its producer's
// inplace-update elements. With `round_to_half` the producer's value is
// rounded to float16 first, as storing it would (RoundToHalf, which the
// shader declares).
class FuseInplaceUpdate : public SequenceTransformation {
 public:
  // Values in `kept` (not owned; may be null) are never fused away: the
  // caller reads them.
  explicit FuseInplaceUpdate(bool round_to_half = false,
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

#endif  // DELEGATES_GPU_VULKAN_COMPILER_FUSE_INPLACE_H_
