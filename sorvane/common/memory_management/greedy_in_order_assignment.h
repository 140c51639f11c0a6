#ifndef SORVANE_COMMON_MEMORY_MANAGEMENT_GREEDY_IN_ORDER_ASSIGNMENT_H_
#define SORVANE_COMMON_MEMORY_MANAGEMENT_GREEDY_IN_ORDER_ASSIGNMENT_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/memory_management/types.h"

namespace sorvane {

// Walks the records in order of first task. An object is freed after its
// tensor's last task; a tensor takes a free object and grows it to its own
// size.
//
// Without a reallocation graph the free object nearest in size wins: the
// smallest one at least as large as the tensor, unless the largest smaller
// one is strictly nearer (so on a tie the larger object is taken).
//
// With one, `(*reallocation_graph)[k]` lists in ascending order the tensors
// that may take over an object whose most recent tensor is k; among the free
// objects whose most recent tensor allows it, the one of the smallest
// absolute size difference wins (the smaller, then the lower id, on a tie).
// An object whose most recent tensor has no entry in the graph is taken by
// no one. A list that is not sorted is InvalidArgument, with the assignment
// untouched.
absl::Status GreedyInOrderAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment,
    const std::vector<std::vector<uint64_t>>* reallocation_graph = nullptr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_MEMORY_MANAGEMENT_GREEDY_IN_ORDER_ASSIGNMENT_H_
