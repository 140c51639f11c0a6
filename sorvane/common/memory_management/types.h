#ifndef SORVANE_COMMON_MEMORY_MANAGEMENT_TYPES_H_
#define SORVANE_COMMON_MEMORY_MANAGEMENT_TYPES_H_

// What memory planning takes and gives: one usage record per tensor, and per
// tensor the shared object it lives in, with the size of each object.

#include <cstdint>
#include <limits>
#include <vector>

namespace sorvane {

// Marks an object id, or a distance, that has no value yet.
inline constexpr uint64_t kNotAssigned = std::numeric_limits<uint64_t>::max();

// One tensor: the memory it needs (in the caller's unit; planners only
// compare, add and subtract sizes) and the first and last task, in execution
// order, that use it. Lifetimes are closed intervals: a tensor whose last
// task is another's first overlaps it. A tensor is named by its index in the
// caller's list of records.
template <typename TensorSizeT>
struct TensorUsageRecord {
  TensorSizeT tensor_size;
  uint64_t first_task;
  uint64_t last_task;

  TensorUsageRecord(TensorSizeT size, uint64_t first, uint64_t last)
      : tensor_size(size), first_task(first), last_task(last) {}

  // By first task only: the order of an object's schedule.
  bool operator<(const TensorUsageRecord& other) const {
    return first_task < other.first_task;
  }
};

// A plan: `object_ids[i]` is the object of record i, ids dense from 0, and
// `object_sizes[id]` is at least the size of every tensor placed in object
// `id`.
template <typename TensorSizeT>
struct ObjectsAssignment {
  std::vector<uint64_t> object_ids;
  std::vector<TensorSizeT> object_sizes;
};

// The planners. The values are stable: callers store them.
enum class MemoryStrategy : uint32_t {
  // One object per tensor.
  NAIVE = 0,
  // Only tensors of exactly equal size share an object.
  EQUALITY = 1,
  // Records in order of first task; a free object of the nearest size grows.
  GREEDY_IN_ORDER = 2,
  GREEDY_BY_BREADTH = 3,
  GREEDY_BY_SIZE = 4,
  // The smaller plan of the two strategies above.
  GREEDY_BEST = 5,
  // An exact minimum-cost flow; the most expensive to plan.
  MINCOSTFLOW = 6,
};

// An object (or, in the min-cost-flow graph, a tensor) in use until
// `last_task`. The less-than is reversed so that a standard max-heap yields
// the smallest `last_task` first, and among equal ones the smallest id.
struct QueueRecord {
  uint64_t last_task;
  uint64_t object_id;

  bool operator<(const QueueRecord& other) const {
    return last_task > other.last_task ||
           (last_task == other.last_task && object_id > other.object_id);
  }
};

// A free object, ordered by size and then by id.
struct PoolRecord {
  uint64_t object_size;
  uint64_t object_id;

  bool operator<(const PoolRecord& other) const {
    return object_size < other.object_size ||
           (object_size == other.object_size && object_id < other.object_id);
  }
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_MEMORY_MANAGEMENT_TYPES_H_
