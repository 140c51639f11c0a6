#ifndef SORVANE_COMMON_MODEL_TRANSFORMER_H_
#define SORVANE_COMMON_MODEL_TRANSFORMER_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "sorvane/common/model.h"

namespace sorvane {

enum class TransformStatus : int32_t {
  // Does not apply to this node or sequence.
  SKIPPED = 0,
  // Would apply, but a condition fails; the message says which.
  DECLINED = 1,
  // The graph was edited.
  APPLIED = 2,
  // The graph is unusable; the pass fails.
  INVALID = 3,
};

struct TransformResult {
  friend bool operator==(const TransformResult& a, const TransformResult& b) {
    return a.status == b.status && a.message == b.message;
  }

  TransformStatus status = TransformStatus::SKIPPED;
  std::string message;
};

// A rewrite that looks at one node.
class NodeTransformation {
 public:
  virtual ~NodeTransformation() = default;
  virtual TransformResult ApplyToNode(Node* node, GraphFloat32* graph) = 0;
};

// A rewrite that looks at a chain of ExpectedSequenceLength() nodes, each
// feeding only the next, which reads only from it.
class SequenceTransformation {
 public:
  virtual ~SequenceTransformation() = default;
  virtual int ExpectedSequenceLength() const = 0;
  virtual TransformResult ApplyToNodesSequence(
      const std::vector<Node*>& sequence, GraphFloat32* graph) = 0;
};

// Drives transformations over a graph (not owned). Each Apply is one pass;
// it returns false when a transformation reports INVALID, whose message is
// then in last_transformation_message(). Runs on the caller's thread.
class ModelTransformer {
 public:
  explicit ModelTransformer(GraphFloat32* graph) : graph_(graph) {}

  // Offers every node that exists when the pass starts, in execution-plan
  // order, skipping those deleted meanwhile.
  bool Apply(absl::string_view name, NodeTransformation* transformation);

  // Offers every window of consecutive chain nodes, walking from the
  // consumers of the graph inputs; after an edit the walk restarts before
  // the edited part.
  bool Apply(absl::string_view name, SequenceTransformation* transformation);

  const std::string& last_transformation_message() const {
    return last_transformation_message_;
  }

 private:
  bool ApplyStartingWithNode(SequenceTransformation* transformation,
                             Node* begin);
  void AddNodeToProcess(Node* node);
  void SeedFromGraphInputs();
  void Reset();

  GraphFloat32* graph_;
  std::string last_transformation_message_;
  // Work list of the sequence walk, and every node queued in this pass.
  std::deque<NodeId> to_process_;
  absl::flat_hash_set<NodeId> processed_;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_MODEL_TRANSFORMER_H_
