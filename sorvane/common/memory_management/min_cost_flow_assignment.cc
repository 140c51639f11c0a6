#include "sorvane/common/memory_management/min_cost_flow_assignment.h"

#include <algorithm>
#include <limits>
#include <queue>

#include "absl/strings/str_cat.h"
#include "sorvane/common/memory_management/internal.h"

namespace sorvane {
namespace {

constexpr int64_t kNoDistance = std::numeric_limits<int64_t>::max();

}  // namespace

MinCostFlowSolver::MinCostFlowSolver(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records)
    : source_(2 * usage_records.size()),
      sink_(2 * usage_records.size() + 1),
      num_tensors_(usage_records.size()),
      records_(usage_records),
      edges_from_(2 * usage_records.size() + 2) {}

void MinCostFlowSolver::AddEdge(uint64_t from, uint64_t to, int64_t cap,
                                int64_t cost) {
  edges_from_[from].push_back(edges_.size());
  edges_.push_back({to, cap, cost});
  edges_from_[to].push_back(edges_.size());
  edges_.push_back({from, 0, -cost});
}

void MinCostFlowSolver::Build() {
  std::priority_queue<QueueRecord> tensors_in_use;
  // Never cleared: a tensor released before one record starts is released
  // before every later one too, records being walked by first task.
  std::vector<uint64_t> released;
  for (const uint64_t i : IndicesByFirstTask(records_)) {
    const TensorUsageRecord<uint64_t>& record = records_[i];
    while (!tensors_in_use.empty() &&
           tensors_in_use.top().last_task < record.first_task) {
      released.push_back(tensors_in_use.top().object_id);
      tensors_in_use.pop();
    }
    tensors_in_use.push({record.last_task, i});
    // Sizes are bounded by kMaxMinCostFlowTensorSize, so every cost fits.
    const auto size = static_cast<int64_t>(record.tensor_size);
    AddEdge(source_, i, 1, 0);
    AddEdge(num_tensors_ + i, sink_, 1, 0);
    AddEdge(source_, num_tensors_ + i, 1, size);
    for (const uint64_t j : released) {
      const auto given = static_cast<int64_t>(records_[j].tensor_size);
      AddEdge(j, num_tensors_ + i, 1, size > given ? size - given : 0);
    }
  }
}

absl::Status MinCostFlowSolver::Solve() {
  const uint64_t num_nodes = edges_from_.size();
  std::vector<int64_t> dist(num_nodes);
  std::vector<uint64_t> round_of_node(num_nodes);
  std::vector<uint64_t> prev_edge(num_nodes);
  std::vector<uint64_t> current, next;
  while (true) {
    // Shortest paths from the source by rounds of relaxation. The residual
    // graph of a flow grown along shortest paths has no negative cycle, so
    // no label goes below zero and every path has fewer edges than there
    // are nodes.
    std::fill(dist.begin(), dist.end(), kNoDistance);
    std::fill(round_of_node.begin(), round_of_node.end(), 0);
    dist[source_] = 0;
    uint64_t round = 1;
    round_of_node[source_] = round;
    current.assign(1, source_);
    while (!current.empty()) {
      if (round > num_nodes) {
        return absl::InternalError("Min-cost flow found a negative cycle.");
      }
      ++round;
      next.clear();
      for (const uint64_t u : current) {
        for (const uint64_t e : edges_from_[u]) {
          const Edge& edge = edges_[e];
          if (edge.cap <= 0) continue;
          const int64_t candidate = dist[u] + edge.cost;
          if (candidate >= dist[edge.dst]) continue;
          dist[edge.dst] = candidate;
          prev_edge[edge.dst] = e;
          if (round_of_node[edge.dst] != round) {
            round_of_node[edge.dst] = round;
            next.push_back(edge.dst);
          }
        }
      }
      current.swap(next);
    }
    if (dist[sink_] == kNoDistance) return absl::OkStatus();
    for (uint64_t v = sink_; v != source_;) {
      const uint64_t e = prev_edge[v];
      edges_[e].cap -= 1;
      edges_[e ^ 1].cap += 1;
      v = edges_[e ^ 1].dst;
    }
  }
}

uint64_t MinCostFlowSolver::AssignTensorsToNewSharedObject(
    uint64_t tensor, ObjectsAssignment<uint64_t>* assignment) {
  const uint64_t object = assignment->object_sizes.size();
  uint64_t size = 0;
  // Each tensor hands its object to at most one other: the chain is a line,
  // walked in a loop however long it is.
  for (uint64_t t = tensor; t != kNotAssigned;) {
    is_tensor_assigned_[t] = true;
    assignment->object_ids[t] = object;
    size = std::max(size, records_[t].tensor_size);
    uint64_t next = kNotAssigned;
    for (const uint64_t e : edges_from_[t]) {
      const Edge& edge = edges_[e];
      if (edge.cap == 0 && IsTensorNeedingObject(edge.dst) &&
          !is_tensor_assigned_[edge.dst - num_tensors_]) {
        next = edge.dst - num_tensors_;
        break;
      }
    }
    t = next;
  }
  return size;
}

absl::Status MinCostFlowSolver::CalculateAssignment(
    ObjectsAssignment<uint64_t>* assignment) {
  assignment->object_sizes.clear();
  assignment->object_ids.assign(num_tensors_, kNotAssigned);
  is_tensor_assigned_.assign(num_tensors_, false);
  // A saturated edge from the source to "tensor t needs an object" is a new
  // object starting with t.
  for (const uint64_t e : edges_from_[source_]) {
    const Edge& edge = edges_[e];
    if (edge.cap == 0 && IsTensorNeedingObject(edge.dst)) {
      assignment->object_sizes.push_back(
          AssignTensorsToNewSharedObject(edge.dst - num_tensors_, assignment));
    }
  }
  for (const uint64_t id : assignment->object_ids) {
    if (id == kNotAssigned) {
      return absl::InternalError("Error while calculating the assignment.");
    }
  }
  return absl::OkStatus();
}

absl::Status MinCostFlowAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment) {
  if (usage_records.size() > kMaxMinCostFlowRecords) {
    return absl::ResourceExhaustedError(
        absl::StrCat("Min-cost flow plans at most ", kMaxMinCostFlowRecords,
                     " tensors, not ", usage_records.size(), "."));
  }
  for (uint64_t i = 0; i < usage_records.size(); ++i) {
    if (usage_records[i].tensor_size > kMaxMinCostFlowTensorSize) {
      return absl::InvalidArgumentError(
          absl::StrCat("Tensor ", i, " of size ", usage_records[i].tensor_size,
                       " is too large for the min-cost-flow assignment."));
    }
  }
  MinCostFlowSolver solver(usage_records);
  solver.Build();
  const absl::Status solved = solver.Solve();
  if (!solved.ok()) return solved;
  return solver.CalculateAssignment(assignment);
}

}  // namespace sorvane
