/*
 * Holds helpers shared by the planners: per-task profiles of the tensors alive at each task,
 * largest first; positional maximums derived from them for greedy by size; record indices ordered
 * by first task for greedy in order; and the priority ordering and best-distance rescan of
 * SizeDistPriorityInfo.
 */
#include "sorvane/common/memory_management/internal.h"

#include <algorithm>
#include <numeric>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace sorvane {

// Descending by size; used with stable_sort, so equal sizes keep record index order.
bool CompareBySize(const TensorUsageWithIndex& a,
                   const TensorUsageWithIndex& b) {
  return a.usage_record->tensor_size > b.usage_record->tensor_size;
}

uint64_t AbsDiffInElements(uint64_t a, uint64_t b) {
  return a >= b ? a - b : b - a;
}

absl::StatusOr<std::vector<TaskProfile>> CalculateTaskProfiles(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records) {
  uint64_t num_tasks = 0;
  for (const auto& record : usage_records) {
    // Checked before last_task + 1 is formed, so that sum cannot overflow.
    if (record.last_task >= kMaxTaskEntries) {
      return absl::InvalidArgumentError(
          absl::StrCat("Task ", record.last_task, " exceeds the limit of ",
                       kMaxTaskEntries, " tasks."));
    }
    num_tasks = std::max(num_tasks, record.last_task + 1);
  }
  // Bounds records times tasks by the entry limit, dividing rather than multiplying so the product
  // cannot overflow; num_tasks is zero only when there are no records.
  if (num_tasks > 0 && usage_records.size() > kMaxTaskEntries / num_tasks) {
    return absl::InvalidArgumentError(absl::StrCat(
        num_tasks, " tasks of ", usage_records.size(),
        " tensors exceed the limit of ", kMaxTaskEntries, " task entries."));
  }
  std::vector<TaskProfile> profiles(num_tasks);
  for (uint64_t i = 0; i < usage_records.size(); ++i) {
    const auto& record = usage_records[i];
    for (uint64_t task = record.first_task; task <= record.last_task; ++task) {
      // Profiles point into `usage_records`, which must outlive them. A record whose first task
      // follows its last adds no entry anywhere.
      profiles[task].emplace_back(&record, i);
    }
  }
  for (TaskProfile& profile : profiles) {
    std::stable_sort(profile.begin(), profile.end(), CompareBySize);
  }
  return profiles;
}

absl::StatusOr<std::vector<uint64_t>> CalculatePositionalMaximums(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records) {
  absl::StatusOr<std::vector<TaskProfile>> profiles =
      CalculateTaskProfiles(usage_records);
  if (!profiles.ok()) return profiles.status();
  std::vector<uint64_t> maximums;
  // maximums[k] is the largest k-th largest size over all tasks; each profile descends, so the
  // maximums never increase. Example: profiles {3,2}, {2} and {3} give {3,2}.
  for (const TaskProfile& profile : *profiles) {
    for (size_t k = 0; k < profile.size(); ++k) {
      const uint64_t size = profile[k].usage_record->tensor_size;
      if (maximums.size() <= k) {
        maximums.push_back(size);
      } else {
        maximums[k] = std::max(maximums[k], size);
      }
    }
  }
  return maximums;
}

std::vector<uint64_t> IndicesByFirstTask(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records) {
  std::vector<uint64_t> order(usage_records.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  // Stable, so records starting at the same task keep index order.
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return usage_records[a].first_task < usage_records[b].first_task;
  });
  return order;
}

void SizeDistPriorityInfo::RecalcBestDist() {
  best_dist = kNotAssigned;
  best_object = kNotAssigned;
  for (uint64_t object = 0; object < dist.size(); ++object) {
    // Strict: the lowest id wins among equal distances, and when every object overlaps both fields
    // stay kNotAssigned.
    if (dist[object] < best_dist) {
      best_dist = dist[object];
      best_object = object;
    }
  }
}

bool SizeDistPriorityInfo::operator<(const SizeDistPriorityInfo& other) const {
  // A lower position means a larger positional maximum; then the nearer object, the larger tensor,
  // the lower index. Ids differ, so no two infos tie.
  if (position != other.position) return position < other.position;
  if (best_dist != other.best_dist) return best_dist < other.best_dist;
  if (tensor_size != other.tensor_size) return tensor_size > other.tensor_size;
  return tensor_usage_id < other.tensor_usage_id;
}

}  // namespace sorvane
