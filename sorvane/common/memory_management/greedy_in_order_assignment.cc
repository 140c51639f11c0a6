/*
 * Walks tensors by first task, moving objects whose tensor has ended from the in-use queue into a
 * pool of free objects, then gives each tensor a pooled object or a new one. The pool is keyed by
 * size and id, so an object is taken out before it grows. With a reallocation graph,
 * `last_tensor_of_object` records each object's most recent tensor, and only objects whose entry
 * lists the current tensor are offered.
 */
#include "sorvane/common/memory_management/greedy_in_order_assignment.h"

#include <algorithm>
#include <iterator>
#include <queue>
#include <set>

#include "absl/strings/str_cat.h"
#include "sorvane/common/memory_management/internal.h"

namespace sorvane {
namespace {

using Pool = std::set<PoolRecord>;

// The free object nearest in size to `size`; the pool's end only when the
// pool is empty.
Pool::const_iterator NearestInSize(const Pool& pool, uint64_t size) {
  // The first free object at least as large; at the pool's beginning there is no smaller one to
  // weigh, which also returns end for an empty pool.
  const auto larger = pool.lower_bound({size, 0});
  if (larger == pool.begin()) return larger;
  const auto smaller = std::prev(larger);
  if (larger == pool.end()) return smaller;
  // The strict comparison gives the larger object on a tie: 100 among 60 and 140 is 40 from both,
  // so 140.
  return size - smaller->object_size < larger->object_size - size ? smaller
                                                                  : larger;
}

// Among the free objects whose most recent tensor lets `tensor` take over,
// the nearest in size; the pool's end when there is none.
Pool::const_iterator NearestAllowed(
    const Pool& pool, uint64_t size, uint64_t tensor,
    const std::vector<uint64_t>& last_tensor_of_object,
    const std::vector<std::vector<uint64_t>>& graph) {
  auto best = pool.end();
  uint64_t best_diff = 0;
  // Linear scan; an object whose difference does not beat the best is skipped before its graph
  // lookup, so on ties the earliest in pool order stays.
  for (auto it = pool.begin(); it != pool.end(); ++it) {
    const uint64_t diff = AbsDiffInElements(it->object_size, size);
    if (best != pool.end() && diff >= best_diff) continue;
    const uint64_t last = last_tensor_of_object[it->object_id];
    // The object's last tensor has no graph entry, so no tensor may take it.
    if (last >= graph.size()) continue;
    if (std::binary_search(graph[last].begin(), graph[last].end(), tensor)) {
      best = it;
      best_diff = diff;
    }
  }
  return best;
}

}  // namespace

absl::Status GreedyInOrderAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment,
    const std::vector<std::vector<uint64_t>>* reallocation_graph) {
  // Checked before the assignment is cleared, since the binary_search in NearestAllowed needs each
  // entry sorted.
  if (reallocation_graph != nullptr) {
    for (size_t k = 0; k < reallocation_graph->size(); ++k) {
      if (!std::is_sorted((*reallocation_graph)[k].begin(),
                          (*reallocation_graph)[k].end())) {
        return absl::InvalidArgumentError(
            absl::StrCat("Reallocation graph entry ", k, " is not sorted."));
      }
    }
  }
  assignment->object_sizes.clear();
  assignment->object_ids.assign(usage_records.size(), kNotAssigned);
  Pool pool;
  std::priority_queue<QueueRecord> objects_in_use;
  std::vector<uint64_t> last_tensor_of_object;
  for (const uint64_t i : IndicesByFirstTask(usage_records)) {
    const TensorUsageRecord<uint64_t>& record = usage_records[i];
    // Strict: an object whose tensor ends at task t is still busy for a tensor starting at t.
    while (!objects_in_use.empty() &&
           objects_in_use.top().last_task < record.first_task) {
      const uint64_t id = objects_in_use.top().object_id;
      pool.insert({assignment->object_sizes[id], id});
      objects_in_use.pop();
    }
    const auto chosen =
        reallocation_graph == nullptr
            ? NearestInSize(pool, record.tensor_size)
            : NearestAllowed(pool, record.tensor_size, i, last_tensor_of_object,
                             *reallocation_graph);
    uint64_t id;
    if (chosen != pool.end()) {
      id = chosen->object_id;
      // Erased before growing, since its size is part of the pool key and changing it in place
      // would break the set's order.
      pool.erase(chosen);
      uint64_t& size = assignment->object_sizes[id];
      size = std::max(size, record.tensor_size);
      last_tensor_of_object[id] = i;
    } else {
      id = assignment->object_sizes.size();
      assignment->object_sizes.push_back(record.tensor_size);
      last_tensor_of_object.push_back(i);
    }
    assignment->object_ids[i] = id;
    objects_in_use.push({record.last_task, id});
  }
  return absl::OkStatus();
}

}  // namespace sorvane
