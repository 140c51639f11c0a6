#ifndef SORVANE_COMMON_MEMORY_MANAGEMENT_GREEDY_BY_BREADTH_ASSIGNMENT_H_
#define SORVANE_COMMON_MEMORY_MANAGEMENT_GREEDY_BY_BREADTH_ASSIGNMENT_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/memory_management/types.h"

namespace sorvane {

// Visits the tasks from the broadest (largest summed size of the tensors
// alive at it; equal breadths in task order) and places each task's tensors,
// largest first, in the object whose schedule they fit that is the smallest
// one large enough, else the largest one (lowest id among equal sizes),
// else a new object. Fails with an internal error when a record lies in no
// task (first task after last), and passes on the refusals of
// CalculateTaskProfiles.
absl::Status GreedyByBreadthAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    ObjectsAssignment<uint64_t>* assignment);

}  // namespace sorvane

#endif  // SORVANE_COMMON_MEMORY_MANAGEMENT_GREEDY_BY_BREADTH_ASSIGNMENT_H_
