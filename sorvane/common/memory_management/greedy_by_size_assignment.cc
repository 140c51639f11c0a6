/*
 * Places tensors one at a time, by their rank among the positional maximums and then their task
 * distance to a usable object. Each waiting tensor's SizeDistPriorityInfo holds `dist`, indexed by
 * object id, with kNotAssigned for objects it overlaps, and caches the nearest one in best_dist
 * and best_object. After each placement UpdateDistances refreshes every waiting tensor against the
 * object just joined or opened, the only one whose contents changed.
 */
#include "sorvane/common/memory_management/greedy_by_size_assignment.h"

#include <algorithm>

#include "sorvane/common/memory_management/internal.h"

namespace sorvane {
namespace {

// Updates what `waiting` knows of object `object` once `placed` has joined
// it; `new_object` when the object was made for `placed`.
void UpdateDistances(const TensorUsageRecord<uint64_t>& placed, uint64_t object,
                     bool new_object, const TensorUsageRecord<uint64_t>& other,
                     SizeDistPriorityInfo& waiting) {
  // A tensor already overlapping the object stays unable to use it.
  if (!new_object && waiting.dist[object] == kNotAssigned) return;
  // The gap counts tasks between the two intervals: placed [4,4] and other [0,1] give 3;
  // overlapping intervals keep kNotAssigned.
  uint64_t gap = kNotAssigned;
  if (placed.first_task > other.last_task) {
    gap = placed.first_task - other.last_task;
  } else if (other.first_task > placed.last_task) {
    gap = other.first_task - placed.last_task;
  }
  const bool overlap = gap == kNotAssigned;
  if (new_object) {
    // Objects open in id order and every waiting tensor gets an entry for each, so push_back keeps
    // `dist` indexed by object id.
    waiting.dist.push_back(gap);
  } else if (overlap) {
    waiting.dist[object] = kNotAssigned;
    // The cached best just became unusable, so it is found again by scanning `dist`.
    if (waiting.best_object == object) waiting.RecalcBestDist();
    return;
  } else {
    waiting.dist[object] = std::min(waiting.dist[object], gap);
  }
  // Only a strictly smaller gap replaces the cached best, so on a tie the cached object stays.
  if (!overlap && gap < waiting.best_dist) {
    waiting.best_dist = gap;
    waiting.best_object = object;
  }
}

}  // namespace

absl::Status GreedyBySizeDistPriorityAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment) {
  absl::StatusOr<std::vector<uint64_t>> maximums =
      CalculatePositionalMaximums(usage_records);
  if (!maximums.ok()) return maximums.status();

  const uint64_t num_records = usage_records.size();
  std::vector<SizeDistPriorityInfo> infos(num_records);
  for (uint64_t j = 0; j < num_records; ++j) {
    const uint64_t size = usage_records[j].tensor_size;
    // The maximums do not increase: the ones at least as large come first.
    const uint64_t first_smaller =
        std::partition_point(maximums->begin(), maximums->end(),
                             [size](uint64_t m) { return m >= size; }) -
        maximums->begin();
    if (first_smaller == 0) {
      return absl::InternalError("Variable pos must be positive.");
    }
    SizeDistPriorityInfo& info = infos[j];
    info.position = first_smaller - 1;
    info.tensor_size = size;
    info.tensor_usage_id = j;
  }

  assignment->object_sizes.clear();
  assignment->object_ids.assign(num_records, kNotAssigned);
  // Waiting tensors in index order.
  std::vector<uint64_t> waiting(num_records);
  for (uint64_t j = 0; j < num_records; ++j) waiting[j] = j;
  for (uint64_t step = 0; step < num_records; ++step) {
    if (waiting.empty()) {
      return absl::InternalError("Invalid value for variable best_info_id.");
    }
    // Linear scan for the minimum under SizeDistPriorityInfo's ordering, which the distinct ids
    // make strict, so the choice is unique.
    auto next = waiting.begin();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (infos[*it] < infos[*next]) next = it;
    }
    const uint64_t placed = *next;
    waiting.erase(next);
    const SizeDistPriorityInfo& info = infos[placed];
    // No usable object is known: a new one opens with the tensor's size; otherwise the nearest
    // object grows to fit.
    const bool new_object = info.best_dist == kNotAssigned;
    const uint64_t object =
        new_object ? assignment->object_sizes.size() : info.best_object;
    if (new_object) {
      assignment->object_sizes.push_back(info.tensor_size);
    } else {
      uint64_t& size = assignment->object_sizes[object];
      size = std::max(size, info.tensor_size);
    }
    assignment->object_ids[placed] = object;
    // Only tensors still waiting need their distances; placed ones are never chosen again.
    for (const uint64_t m : waiting) {
      UpdateDistances(usage_records[placed], object, new_object,
                      usage_records[m], infos[m]);
    }
  }
  return absl::OkStatus();
}

}  // namespace sorvane
