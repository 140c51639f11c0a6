#ifndef SORVANE_COMMON_MEMORY_MANAGEMENT_INTERNAL_H_
#define SORVANE_COMMON_MEMORY_MANAGEMENT_INTERNAL_H_

// What the planners share: the analyses of usage records the greedy
// strategies rest on, and the small records they sort.

#include <cstdint>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/memory_management/types.h"

namespace sorvane {

// Task profiles and positional maximums hold a list per task and one entry
// per tensor per task of its lifetime, both at most tasks x records: past
// this that product is refused rather than allocated (some 400 MiB of empty
// lists at one record). A model's plan needs far less: thousands of nodes
// and tensors at most, 4,096 of each still within it.
inline constexpr uint64_t kMaxTaskEntries = uint64_t{1} << 24;

// One record of the caller's list, by address (the list must outlive this),
// with its index in that list.
struct TensorUsageWithIndex {
  const TensorUsageRecord<uint64_t>* usage_record;
  uint64_t idx;

  TensorUsageWithIndex(const TensorUsageRecord<uint64_t>* record,
                       uint64_t index)
      : usage_record(record), idx(index) {}
};

// The tensors alive at one task, largest first, equal sizes in record order.
using TaskProfile = std::vector<TensorUsageWithIndex>;

// Whether `a` is larger than `b`.
bool CompareBySize(const TensorUsageWithIndex& a,
                   const TensorUsageWithIndex& b);

// |a - b| without wrapping.
uint64_t AbsDiffInElements(uint64_t a, uint64_t b);

// One profile per task, 0 to the largest `last_task`. A record whose first
// task comes after its last is in no profile. InvalidArgument when the task
// count times the record count exceeds kMaxTaskEntries.
absl::StatusOr<std::vector<TaskProfile>> CalculateTaskProfiles(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records);

// Entry k is the largest (k + 1)-th biggest size alive at any one task: a
// non-increasing list as long as the longest profile. Refuses what
// CalculateTaskProfiles refuses.
absl::StatusOr<std::vector<uint64_t>> CalculatePositionalMaximums(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records);

// The record indices ordered by first task, equal first tasks in record
// order. Strategies that release objects as tasks go by walk the records in
// this order: walked in list order, a record could be given an object that
// was released for a later first task than its own.
std::vector<uint64_t> IndicesByFirstTask(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records);

// Greedy by breadth: the summed size of every tensor alive at a task
// (saturating at the largest value, which only affects the order of tasks).
struct TaskBreadthWithId {
  uint64_t breadth;
  uint64_t task_id;

  TaskBreadthWithId(uint64_t task_breadth, uint64_t task)
      : breadth(task_breadth), task_id(task) {}

  bool operator<(const TaskBreadthWithId& other) const {
    return breadth < other.breadth;
  }
};

// Greedy by size: one tensor waiting for its object.
struct SizeDistPriorityInfo {
  // Index of the last positional maximum at least as large as the tensor.
  uint64_t position;
  uint64_t tensor_size;
  // Per existing object, the smallest gap in tasks between this tensor and
  // any tensor in it; kNotAssigned when one of them overlaps this tensor.
  std::vector<uint64_t> dist;
  // The smallest entry of `dist` and its first object; kNotAssigned when no
  // object is usable.
  uint64_t best_dist = kNotAssigned;
  uint64_t best_object = kNotAssigned;
  uint64_t tensor_usage_id;

  // Sets `best_dist` and `best_object` from `dist`.
  void RecalcBestDist();

  // Whether this tensor is placed before `other`: smaller position, then
  // smaller best distance, then larger size, then lower index.
  bool operator<(const SizeDistPriorityInfo& other) const;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_MEMORY_MANAGEMENT_INTERNAL_H_
