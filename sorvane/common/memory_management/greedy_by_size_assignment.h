#ifndef SORVANE_COMMON_MEMORY_MANAGEMENT_GREEDY_BY_SIZE_ASSIGNMENT_H_
#define SORVANE_COMMON_MEMORY_MANAGEMENT_GREEDY_BY_SIZE_ASSIGNMENT_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/memory_management/types.h"

namespace sorvane {

// Places one tensor at a time: the one whose size ranks highest among the
// positional maximums, then the one nearest in tasks to an object it can
// share, then the larger, then the lower index. It joins the nearest usable
// object (growing it), or a new one when every object holds a tensor that
// overlaps it. Quadratic in the record count.
//
// Fails with an internal error, the assignment untouched, when a tensor is
// larger than every positional maximum (only a record whose first task comes
// after its last can be), and passes on the refusals of
// CalculatePositionalMaximums.
absl::Status GreedyBySizeDistPriorityAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment);

}  // namespace sorvane

#endif  // SORVANE_COMMON_MEMORY_MANAGEMENT_GREEDY_BY_SIZE_ASSIGNMENT_H_
