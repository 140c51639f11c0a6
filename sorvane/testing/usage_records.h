#ifndef SORVANE_TESTING_USAGE_RECORDS_H_
#define SORVANE_TESTING_USAGE_RECORDS_H_

// The memory planners' inputs taken from real graphs, and what every plan
// must satisfy, for tests and benchmarks.

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/memory_management/types.h"
#include "sorvane/common/model.h"

namespace sorvane::testing {

// One record per value that the graph's inputs, nodes or outputs touch, in
// value-id order. Tasks as the inference context numbers them: the graph's
// inputs at task 0, node i (in execution order) at task i, its outputs at the
// node count. Sizes are the float32 bytes of the BHWC shape with the channels
// rounded up to slices of 4. A negative dimension, or a size past 64 bits,
// is InvalidArgument.
absl::StatusOr<std::vector<TensorUsageRecord<uint64_t>>> UsageRecords(
    const GraphFloat32& graph);

// Whether `assignment` is a sound plan of `usage_records`: one id per
// record, ids dense from 0, every object at least as large as each of its
// tensors, and no two tensors whose closed task intervals intersect in one
// object. The error names the first fault found (for sharing, both tensors).
absl::Status CheckObjectsAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    const ObjectsAssignment<uint64_t>& assignment);

// The strategy's enumerator name; "unknown" outside the seven.
const char* StrategyName(MemoryStrategy strategy);

// Plans `usage_records` with each of the seven strategies and checks every
// plan that succeeds with CheckObjectsAssignment, and that the GREEDY_BEST
// total is at most the NAIVE total and those of both greedy strategies it
// chooses from. Returns how many strategies made a plan; the error names the
// strategy at fault.
absl::StatusOr<int> CheckEveryStrategy(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_USAGE_RECORDS_H_
