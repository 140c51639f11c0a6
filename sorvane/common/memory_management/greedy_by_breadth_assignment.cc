/*
 * Visits tasks from the broadest down and places each task's still-unplaced tensors, largest
 * first, into objects whose schedules they fit, or into new ones. Breadth is the saturated size
 * sum of a task's profile from CalculateTaskProfiles. `schedules` runs parallel to
 * `assignment->object_sizes`: entry id holds the disjoint records of object id, which FitsSchedule
 * checks before a tensor joins. A last pass turns any tensor left unplaced into an error.
 */
#include "sorvane/common/memory_management/greedy_by_breadth_assignment.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>

#include "sorvane/common/memory_management/internal.h"

namespace sorvane {
namespace {

// The records placed in one object, by first task; they never overlap.
using Schedule = std::set<TensorUsageRecord<uint64_t>>;

// The schedule's records are disjoint and ordered, so only the neighbours of `record` can overlap
// it. Example: with {[0,2], [5,6]}, [3,4] fits, but [2,4] does not, since [0,2] ends at task 2.
bool FitsSchedule(const Schedule& schedule,
                  const TensorUsageRecord<uint64_t>& record) {
  const auto next = schedule.lower_bound(record);
  if (next != schedule.end() && next->first_task <= record.last_task) {
    return false;
  }
  return next == schedule.begin() ||
         std::prev(next)->last_task < record.first_task;
}

// Clamps at the largest value, so huge sizes make a task rank broadest instead of wrapping to a
// small breadth.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
  return a > kLargest - b ? kLargest : a + b;
}

}  // namespace

absl::Status GreedyByBreadthAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment) {
  absl::StatusOr<std::vector<TaskProfile>> profiles =
      CalculateTaskProfiles(usage_records);
  if (!profiles.ok()) return profiles.status();

  std::vector<TaskBreadthWithId> task_breadth;
  task_breadth.reserve(profiles->size());
  for (uint64_t task = 0; task < profiles->size(); ++task) {
    uint64_t breadth = 0;
    for (const TensorUsageWithIndex& tensor : (*profiles)[task]) {
      breadth = SaturatingAdd(breadth, tensor.usage_record->tensor_size);
    }
    task_breadth.emplace_back(breadth, task);
  }
  // The reversed comparator sorts broadest first; stability keeps ties the comparator does not
  // break in ascending task id.
  std::stable_sort(task_breadth.begin(), task_breadth.end(),
                   [](const TaskBreadthWithId& a, const TaskBreadthWithId& b) {
                     return b < a;
                   });

  assignment->object_sizes.clear();
  assignment->object_ids.assign(usage_records.size(), kNotAssigned);
  std::vector<Schedule> schedules;
  for (const TaskBreadthWithId& task : task_breadth) {
    for (const TensorUsageWithIndex& tensor : (*profiles)[task.task_id]) {
      // A tensor alive at several tasks is in each of their profiles; it is placed at the broadest
      // one visited and skipped afterwards.
      if (assignment->object_ids[tensor.idx] != kNotAssigned) continue;
      const TensorUsageRecord<uint64_t>& record = *tensor.usage_record;
      const uint64_t size = record.tensor_size;
      uint64_t best = kNotAssigned;
      for (uint64_t id = 0; id < schedules.size(); ++id) {
        const uint64_t object_size = assignment->object_sizes[id];
        if (best != kNotAssigned) {
          // Only an object that beats the best by size is worth the search
          // in its schedule.
          const uint64_t best_size = assignment->object_sizes[best];
          const bool better =
              best_size >= size ? size <= object_size && object_size < best_size
                                : object_size > best_size;
          if (!better) continue;
        }
        // Strict comparisons above let the lowest id win among objects of equal size.
        if (FitsSchedule(schedules[id], record)) best = id;
      }
      // No schedule admits the tensor: a new object of its size opens, with a schedule pushed
      // alongside so the ids stay aligned.
      if (best == kNotAssigned) {
        best = schedules.size();
        schedules.emplace_back();
        assignment->object_sizes.push_back(size);
      } else {
        uint64_t& object_size = assignment->object_sizes[best];
        object_size = std::max(object_size, size);
      }
      schedules[best].insert(record);
      assignment->object_ids[tensor.idx] = best;
    }
  }
  // A record whose first task follows its last is in no profile and is never placed; by now the
  // assignment has been rewritten.
  for (const uint64_t id : assignment->object_ids) {
    if (id == kNotAssigned) {
      return absl::InternalError("Error while calculating the assignment.");
    }
  }
  return absl::OkStatus();
}

}  // namespace sorvane
