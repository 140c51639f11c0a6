#ifndef SORVANE_COMMON_TABLE_OP_SELECTOR_H_
#define SORVANE_COMMON_TABLE_OP_SELECTOR_H_

// Tests only: an operation selector that answers each node with a small
// landed kernel chosen by the node's operation type, so that model building
// can be shown without the real selectors.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/model.h"

namespace sorvane {
namespace testing {

class TableOpSelector : public OpSelector {
 public:
  enum class Kind {
    // A plain kernel (not elementwise) copying input 0 to output 0.
    kKernel,
    // kKernel adding a constant linear bias that the selection creates.
    kKernelWithBias,
    // Two kKernels through an intermediate tensor the selection creates.
    kTwoKernels,
    // The fragment "out_value = -in_value".
    kElementwise,
    // The fragment "out_value = in_value + in2_value"; a smaller second
    // input is broadcast.
    kTwoInputElementwise,
    // An identity reorder.
    kReorder,
    // Names new tensor 0 without creating it.
    kUnknownNewTensor,
    // One operation without kernel.
    kNoKernel,
  };

  // Operations are named type, blank, node id ("neg 3"). A type without an
  // entry is Unimplemented.
  explicit TableOpSelector(std::map<std::string, Kind> kinds)
      : kinds_(std::move(kinds)) {}

  // From then on the nodes `nodes` (the first is where the pattern starts)
  // are selected together, as one kKernel from the first node's input to
  // the last node's output.
  void AddPattern(std::vector<NodeId> nodes) {
    patterns_[nodes.front()] = std::move(nodes);
  }
  // Float scalars every elementwise fragment declares and reads.
  void set_elementwise_scalars(int count) { elementwise_scalars_ = count; }
  // Every mapping UpdateIds was told, in order.
  const std::vector<absl::flat_hash_map<int, ValueId>>& mappings() const {
    return mappings_;
  }

  absl::StatusOr<GPUOperationsSubgraph> GPUOperationFromNode(
      const OperationDef& op_def, const std::vector<Value*>& inputs,
      const std::vector<Value*>& outputs, const Node& node) override;
  absl::StatusOr<GPUOperationsSubgraph> GPUSubgraphFromGraph(
      const GraphFloat32& graph, NodeId first_node_id,
      const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
      std::set<NodeId>* consumed_nodes) override;
  void UpdateIds(const absl::flat_hash_map<int, ValueId>& mapping) override {
    mappings_.push_back(mapping);
  }

 private:
  std::map<std::string, Kind> kinds_;
  std::map<NodeId, std::vector<NodeId>> patterns_;
  int elementwise_scalars_ = 0;
  std::vector<absl::flat_hash_map<int, ValueId>> mappings_;
};

}  // namespace testing
}  // namespace sorvane

#endif  // SORVANE_COMMON_TABLE_OP_SELECTOR_H_
