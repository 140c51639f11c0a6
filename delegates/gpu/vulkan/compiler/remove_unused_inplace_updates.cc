/*
 * Runs EmptyInplaceRewrite over a node's compiled source, rewriting it in place through a
 * TextPreprocessor that copies every other block through. The result is APPLIED when the handler
 * counts at least one rewrite and SKIPPED when it counts none. It is INVALID for a node without
 * compiled attributes or when the rewrite fails.
 */
#include "delegates/gpu/vulkan/compiler/remove_unused_inplace_updates.h"

#include "delegates/gpu/vulkan/compiler/compiled_node.h"
#include "delegates/gpu/vulkan/compiler/fuse_inplace.h"
#include "delegates/gpu/vulkan/compiler/preprocessor.h"

namespace tflite {
namespace gpu {
namespace vulkan {

TransformResult RemoveUnusedInplaceUpdates::ApplyToNode(
    Node* node, GraphFloat32* /*graph*/) {
  CompiledNodeAttributes* attr = GetCompiledAttributes(node);
  if (attr == nullptr) {
    return {TransformStatus::INVALID, "Node without compiled code"};
  }
  // Keeping unmatched blocks lets parameter and object placeholders reach the later passes
  // untouched.
  TextPreprocessor preprocessor('$', /*keep_unmatched=*/true);
  EmptyInplaceRewrite rewrite;
  preprocessor.AddRewrite(&rewrite);
  // When the preprocessor fails it leaves the source as it was, so an INVALID result changes
  // nothing.
  if (!preprocessor.Rewrite(attr->code.source_code, &attr->code.source_code)
           .ok()) {
    return {TransformStatus::INVALID, ""};
  }
  return {rewrite.num_rewrites() > 0 ? TransformStatus::APPLIED
                                     : TransformStatus::SKIPPED,
          ""};
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
