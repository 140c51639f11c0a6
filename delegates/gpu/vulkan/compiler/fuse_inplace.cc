/*
 * Inlines a one-input, one-output consumer's shader code at its producer's "$inplace_update:NAME$"
 * elements, so the value between the two nodes never leaves the producer's shader.
 * ApplyToNodesSequence first checks the consumer. It then runs EmptyInplaceRewrite over the
 * producer's source into a scratch string only to count those elements, and skips the pair when
 * there are none. Only after MergeCode succeeds does InplaceCodeRewrite replace each element in
 * the producer's source with the consumer's code; RemoveFusedConsumer then finishes the graph
 * change.
 */
#include "delegates/gpu/vulkan/compiler/fuse_inplace.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/compiler/compiled_node.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

constexpr absl::string_view kInplacePrefix = "inplace_update:";

}  // namespace

RewriteResult EmptyInplaceRewrite::Rewrite(absl::string_view input,
                                           std::string* /*output*/) {
  // Elements without the prefix are left to the other rewrites of the same preprocessor.
  if (!absl::StartsWith(input, kInplacePrefix)) {
    return RewriteResult::kUnrecognized;
  }
  // Nothing is appended to the output, so the element becomes empty in the rewritten text; only
  // the count matters to the caller.
  ++num_rewrites_;
  return RewriteResult::kRewritten;
}

RewriteResult InplaceCodeRewrite::Rewrite(absl::string_view input,
                                          std::string* output) {
  if (!absl::StartsWith(input, kInplacePrefix)) {
    return RewriteResult::kUnrecognized;
  }
  // What remains is the value name, e.g. "value_3" from "inplace_update:value_3".
  input.remove_prefix(kInplacePrefix.size());
  // A block of its own at each element: a producer with several elements
  // (the pointwise convolution's pixels) gets the code several times in one
  // scope, and its declarations must not collide.
  output->append("{\n");
  // Only whole identifiers are replaced: with NAME value_3, "value_0 = value_0 * 2.0 + value_01;"
  // becomes "value_3 = value_3 * 2.0 + value_01;", and value_01 is untouched.
  output->append(ReplaceIdentifiers(code_, {{"value_0", std::string(input)}}));
  output->append("\n}\n");
  return RewriteResult::kRewritten;
}

TransformResult FuseInplaceUpdate::ApplyToNodesSequence(
    const std::vector<Node*>& sequence, GraphFloat32* graph) {
  Node* node1 = sequence.front();
  Node* node2 = sequence.back();
  CompiledNodeAttributes* attr1 = GetCompiledAttributes(node1);
  CompiledNodeAttributes* attr2 = GetCompiledAttributes(node2);
  if (attr1 == nullptr || attr2 == nullptr) {
    return {TransformStatus::INVALID, "Node without compiled code"};
  }
  const std::vector<Value*> inputs2 = graph->FindInputs(node2->id);
  const std::vector<Value*> outputs2 = graph->FindOutputs(node2->id);
  // Only the consumer's I/O modes are checked, so a producer whose output is DECLARE_ONLY still
  // qualifies. A zero consumer workload is accepted, but equal input and output shapes are still
  // required.
  if (inputs2.size() != 1 || outputs2.size() != 1 ||
      attr2->code.output != IoMode::AUTO || attr2->code.input != IoMode::AUTO ||
      !(attr1->code.workload == attr2->code.workload ||
        IsZero(attr2->code.workload)) ||
      !(inputs2[0]->tensor.shape == outputs2[0]->tensor.shape) ||
      AnyKept(kept_, inputs2)) {
    return {TransformStatus::SKIPPED, ""};
  }

  {
    // This is a dry run that only reads the producer's source, so a producer without an
    // inplace-update element is skipped before anything is merged or changed.
    TextPreprocessor counter('$', /*keep_unmatched=*/true);
    EmptyInplaceRewrite empty_rewrite;
    counter.AddRewrite(&empty_rewrite);
    std::string scratch;
    if (!counter.Rewrite(attr1->code.source_code, &scratch).ok()) {
      return {TransformStatus::INVALID, ""};
    }
    if (empty_rewrite.num_rewrites() == 0) {
      return {TransformStatus::SKIPPED, ""};
    }
  }
  // Merging comes before the rewrite, and the inlined code is read from the consumer after the
  // merge.
  if (!MergeCode(attr2, attr1).ok()) {
    return {TransformStatus::INVALID, "Unable to merge two nodes"};
  }
  TextPreprocessor preprocessor('$', /*keep_unmatched=*/true);
  // With rounding, the consumer first sees the producer's value as a float16 store and reload
  // would leave it.
  InplaceCodeRewrite rewrite(
      round_to_half_ ? absl::StrCat("value_0 = RoundToHalf(value_0);\n",
                                    attr2->code.source_code)
                     : attr2->code.source_code);
  preprocessor.AddRewrite(&rewrite);
  if (!preprocessor.Rewrite(attr1->code.source_code, &attr1->code.source_code)
           .ok()) {
    return {TransformStatus::INVALID, ""};
  }
  return RemoveFusedConsumer(node1, node2, graph);
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
