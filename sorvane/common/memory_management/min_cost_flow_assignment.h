#ifndef SORVANE_COMMON_MEMORY_MANAGEMENT_MIN_COST_FLOW_ASSIGNMENT_H_
#define SORVANE_COMMON_MEMORY_MANAGEMENT_MIN_COST_FLOW_ASSIGNMENT_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/memory_management/types.h"

namespace sorvane {

// The planner has up to n(n - 1)/2 hand-over edges and runs one
// shortest-path search over them per tensor: a chain of 512 tensors took 3 s
// on a busy 8-core machine, of 1,024 40 s, of 2,048 over five minutes (the
// time grows faster than n^3). More records than this are refused: models'
// plans hold a few hundred tensors.
inline constexpr uint64_t kMaxMinCostFlowRecords = 512;
// Path costs are sums of up to one size per node of the graph, in signed 64
// bits: larger tensors are refused.
inline constexpr uint64_t kMaxMinCostFlowTensorSize = uint64_t{1} << 49;

// Plans by a minimum-cost flow: a unit of flow from the source to "tensor i
// needs an object" either makes a new object (cost: its size) or passes
// through "tensor j hands its object on", j ending before i starts (cost: how
// much the object grows). Each object passes to at most one later tensor;
// objects are the chains of hand-overs, numbered in the order of their first
// tensor (by first task, then record index), each as large as its largest
// tensor.
//
// More than kMaxMinCostFlowRecords records are ResourceExhausted, a tensor
// larger than kMaxMinCostFlowTensorSize InvalidArgument; the assignment is
// then untouched.
absl::Status MinCostFlowAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment);

// The flow network of MinCostFlowAssignment, solved by successive shortest
// augmenting paths. With n records, node i is "tensor i hands its object
// on", node n + i "tensor i needs an object", then the source and the sink.
class MinCostFlowSolver {
 public:
  // An edge and its reverse are made together: edge e and edge e ^ 1 are
  // each other's reverse.
  struct Edge {
    uint64_t dst;
    int64_t cap;  // residual capacity
    int64_t cost;
  };

  // `usage_records` must outlive the solver.
  explicit MinCostFlowSolver(
      const std::vector<TensorUsageRecord<uint64_t>>& usage_records);

  // Adds every edge: each tensor's three, and a hand-over from each tensor
  // released before another starts.
  void Build();
  // Pushes one unit of flow per tensor along the cheapest path.
  absl::Status Solve();
  // Reads the objects out of the flow.
  absl::Status CalculateAssignment(ObjectsAssignment<uint64_t>* assignment);

 private:
  void AddEdge(uint64_t from, uint64_t to, int64_t cap, int64_t cost);
  // Places `tensor` and the chain of tensors its object passes to in a new
  // object; returns that object's size.
  uint64_t AssignTensorsToNewSharedObject(
      uint64_t tensor, ObjectsAssignment<uint64_t>* assignment);
  bool IsTensorNeedingObject(uint64_t node) const {
    return node >= num_tensors_ && node < 2 * num_tensors_;
  }

  uint64_t source_;
  uint64_t sink_;
  uint64_t num_tensors_;
  const std::vector<TensorUsageRecord<uint64_t>>& records_;
  std::vector<Edge> edges_;
  std::vector<std::vector<uint64_t>> edges_from_;
  std::vector<bool> is_tensor_assigned_;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_MEMORY_MANAGEMENT_MIN_COST_FLOW_ASSIGNMENT_H_
