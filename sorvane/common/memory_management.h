#ifndef SORVANE_COMMON_MEMORY_MANAGEMENT_H_
#define SORVANE_COMMON_MEMORY_MANAGEMENT_H_

// Tensor memory planning: tensors whose lifetimes do not overlap share one
// object, and each object is allocated once. Every call starts afresh and
// touches nothing but its arguments; any thread may call, one assignment is
// filled by one call at a time. Each strategy overwrites the whole
// assignment (ids of kNotAssigned until a tensor is placed).

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/memory_management/types.h"

namespace sorvane {

// Runs the strategy's planner on `usage_records` into `assignment`. Only
// GREEDY_IN_ORDER reads `reallocation_graph` (may be null; see
// GreedyInOrderAssignment). An unknown strategy is an internal error, the
// assignment untouched; a planner's error is passed on.
absl::Status AssignObjectsToTensors(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    MemoryStrategy strategy, ObjectsAssignment<uint64_t>* assignment,
    const std::vector<std::vector<uint64_t>>* reallocation_graph = nullptr);

// One object per tensor, object i for record i.
absl::Status NaiveAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment);

// Only tensors of exactly equal size share, and objects never grow. Records
// are walked by first task; of the free objects of a tensor's size, the one
// released last is reused.
absl::Status EqualityAssignmentWithHash(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment);

// Plans by greedy by size, then by breadth, and keeps the plan of the smaller
// total; on equal totals the size-based one. Fails with greedy by size's
// error (the assignment as it left it); greedy by breadth's is ignored. A
// plan whose total does not fit 64 bits is not kept: when neither fits, the
// result is InvalidArgument.
absl::Status BestGreedy(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment);

// The sum of the object sizes; InvalidArgument when it does not fit 64 bits.
absl::StatusOr<uint64_t> TotalSize(
    const ObjectsAssignment<uint64_t>& assignment);

// Where each object starts when the objects are laid out one after another
// in id order; InvalidArgument when the end of the last one does not fit 64
// bits.
absl::StatusOr<std::vector<uint64_t>> ObjectOffsets(
    const ObjectsAssignment<uint64_t>& assignment);

}  // namespace sorvane

#endif  // SORVANE_COMMON_MEMORY_MANAGEMENT_H_
