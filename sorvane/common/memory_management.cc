/*
 * Assigns shared memory objects to tensors, using usage records that give each tensor's size and
 * its first and last task. AssignObjectsToTensors dispatches to one function per strategy. The
 * result gives each tensor an object id and each object a size. TotalSize and ObjectOffsets then
 * add up the object sizes and place the objects end to end, returning an error instead of wrapping
 * when a sum passes 64 bits.
 */
#include "sorvane/common/memory_management.h"

#include <limits>
#include <queue>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "sorvane/common/memory_management/greedy_by_breadth_assignment.h"
#include "sorvane/common/memory_management/greedy_by_size_assignment.h"
#include "sorvane/common/memory_management/greedy_in_order_assignment.h"
#include "sorvane/common/memory_management/internal.h"
#include "sorvane/common/memory_management/min_cost_flow_assignment.h"

namespace sorvane {
namespace {

// Checks of the form `size > kLargestTotal - total` detect an overflow without performing the
// overflowing addition.
constexpr uint64_t kLargestTotal = std::numeric_limits<uint64_t>::max();

absl::Status TotalOverflows() {
  return absl::InvalidArgumentError(
      "Total size of the shared objects does not fit 64 bits.");
}

}  // namespace

absl::Status NaiveAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment) {
  // Tensor i gets object i at exactly its own size, so no memory is shared.
  assignment->object_ids.resize(usage_records.size());
  assignment->object_sizes.resize(usage_records.size());
  for (uint64_t i = 0; i < usage_records.size(); ++i) {
    assignment->object_ids[i] = i;
    assignment->object_sizes[i] = usage_records[i].tensor_size;
  }
  return absl::OkStatus();
}

absl::Status EqualityAssignmentWithHash(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment) {
  assignment->object_sizes.clear();
  // Objects are shared only between tensors of exactly equal size. Every tensor starts unassigned
  // and is visited in the order IndicesByFirstTask gives.
  assignment->object_ids.assign(usage_records.size(), kNotAssigned);
  // Per size, the free objects; the one released last on top.
  absl::flat_hash_map<uint64_t, std::vector<uint64_t>> free_objects;
  std::priority_queue<QueueRecord> objects_in_use;
  for (const uint64_t i : IndicesByFirstTask(usage_records)) {
    const TensorUsageRecord<uint64_t>& record = usage_records[i];
    while (!objects_in_use.empty() &&
           objects_in_use.top().last_task < record.first_task) {
      const uint64_t id = objects_in_use.top().object_id;
      free_objects[assignment->object_sizes[id]].push_back(id);
      objects_in_use.pop();
    }
    const auto it = free_objects.find(record.tensor_size);
    uint64_t id;
    // The object released most recently is reused first. For example, 8-byte tensors over tasks
    // [0, 1] and [2, 3] share object 0, but [0, 1] and [1, 3] get two objects.
    if (it != free_objects.end() && !it->second.empty()) {
      id = it->second.back();
      it->second.pop_back();
    } else {
      // A new id equals the current object count, so ids stay dense from 0.
      id = assignment->object_sizes.size();
      assignment->object_sizes.push_back(record.tensor_size);
    }
    assignment->object_ids[i] = id;
    objects_in_use.push({record.last_task, id});
  }
  return absl::OkStatus();
}

absl::Status BestGreedy(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment) {
  // The by-size result fills `assignment`. The by-breadth result replaces it only when its total
  // is strictly smaller, or when the by-size total overflowed, so a tie keeps by-size. A failure
  // of the breadth strategy is ignored.
  const absl::Status by_size =
      GreedyBySizeDistPriorityAssignment(usage_records, assignment);
  if (!by_size.ok()) return by_size;
  const absl::StatusOr<uint64_t> size_total = TotalSize(*assignment);
  ObjectsAssignment<uint64_t> by_breadth;
  if (GreedyByBreadthAssignment(usage_records, &by_breadth).ok()) {
    const absl::StatusOr<uint64_t> breadth_total = TotalSize(by_breadth);
    if (breadth_total.ok() &&
        (!size_total.ok() || *breadth_total < *size_total)) {
      std::swap(*assignment, by_breadth);
      return absl::OkStatus();
    }
  }
  // When by-size's total overflowed and breadth did not win, this returns that error even though
  // `assignment` has been filled.
  return size_total.status();
}

absl::Status AssignObjectsToTensors(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    MemoryStrategy strategy, ObjectsAssignment<uint64_t>* assignment,
    const std::vector<std::vector<uint64_t>>* reallocation_graph) {
  // `reallocation_graph` is passed on only to the in-order strategy.
  switch (strategy) {
    case MemoryStrategy::NAIVE:
      return NaiveAssignment(usage_records, assignment);
    case MemoryStrategy::EQUALITY:
      return EqualityAssignmentWithHash(usage_records, assignment);
    case MemoryStrategy::GREEDY_IN_ORDER:
      return GreedyInOrderAssignment(usage_records, assignment,
                                     reallocation_graph);
    case MemoryStrategy::GREEDY_BY_BREADTH:
      return GreedyByBreadthAssignment(usage_records, assignment);
    case MemoryStrategy::GREEDY_BY_SIZE:
      return GreedyBySizeDistPriorityAssignment(usage_records, assignment);
    case MemoryStrategy::GREEDY_BEST:
      return BestGreedy(usage_records, assignment);
    case MemoryStrategy::MINCOSTFLOW:
      return MinCostFlowAssignment(usage_records, assignment);
  }
  // This is reached only for a strategy value outside the listed cases.
  return absl::InternalError(
      "MemoryStrategy is not supported with current tensor size type.");
}

absl::StatusOr<uint64_t> TotalSize(
    const ObjectsAssignment<uint64_t>& assignment) {
  uint64_t total = 0;
  for (const uint64_t size : assignment.object_sizes) {
    // For example, with total = max - 5, a size of 6 is more than 5, so the function returns an
    // error instead of wrapping around.
    if (size > kLargestTotal - total) return TotalOverflows();
    total += size;
  }
  return total;
}

absl::StatusOr<std::vector<uint64_t>> ObjectOffsets(
    const ObjectsAssignment<uint64_t>& assignment) {
  std::vector<uint64_t> offsets;
  offsets.reserve(assignment.object_sizes.size());
  uint64_t end = 0;
  // Each offset is the sum of the sizes before it; sizes [8, 4, 16] give offsets [0, 8, 12]. The
  // last object's end is checked as well, so the whole span also fits in 64 bits.
  for (const uint64_t size : assignment.object_sizes) {
    offsets.push_back(end);
    if (size > kLargestTotal - end) return TotalOverflows();
    end += size;
  }
  return offsets;
}

}  // namespace sorvane
