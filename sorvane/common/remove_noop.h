#ifndef SORVANE_COMMON_REMOVE_NOOP_H_
#define SORVANE_COMMON_REMOVE_NOOP_H_

// Passes that remove nodes which change nothing.

#include <functional>
#include <memory>

#include "absl/status/statusor.h"
#include "sorvane/common/model.h"
#include "sorvane/common/model_transformer.h"

namespace sorvane {

// Removes the second node of a two-node chain when `predicate` holds for
// it; its outputs are then produced by the first node. A predicate error
// (a node without the attributes of its type) is INVALID.
class RemoveOperation : public SequenceTransformation {
 public:
  using Predicate =
      std::function<absl::StatusOr<bool>(GraphFloat32* graph, Node* node)>;
  explicit RemoveOperation(Predicate predicate)
      : predicate_(std::move(predicate)) {}
  int ExpectedSequenceLength() const final { return 2; }
  TransformResult ApplyToNodesSequence(const std::vector<Node*>& sequence,
                                       GraphFloat32* graph) final;

 private:
  Predicate predicate_;
};

std::unique_ptr<SequenceTransformation> NewRemoveDegenerateUpsampling();
std::unique_ptr<SequenceTransformation> NewRemoveSingleInputAdd();
std::unique_ptr<SequenceTransformation> NewRemoveSingleInputConcat();
std::unique_ptr<NodeTransformation> NewRemoveIdentityReshape();
std::unique_ptr<NodeTransformation> NewRemoveIdentityStridedSlice();

}  // namespace sorvane

#endif  // SORVANE_COMMON_REMOVE_NOOP_H_
