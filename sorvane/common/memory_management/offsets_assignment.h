#ifndef SORVANE_COMMON_MEMORY_MANAGEMENT_OFFSETS_ASSIGNMENT_H_
#define SORVANE_COMMON_MEMORY_MANAGEMENT_OFFSETS_ASSIGNMENT_H_

// Planning into one block of memory: every tensor gets a byte offset, and
// tensors whose lifetimes overlap never share a byte.

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/memory_management/types.h"

namespace sorvane {

// `offsets[i]` is where record i starts; `total_size` is the end of the
// furthest tensor, the size of the block to allocate.
struct OffsetsAssignment {
  std::vector<uint64_t> offsets;
  uint64_t total_size = 0;
};

// Largest records first (equal sizes in record order), each at the lowest
// offset that is a multiple of `base_addr_align_bytes` and clear of every
// record placed before it whose lifetime overlaps its own. Quadratic in the
// record count.
//
// InvalidArgument, the assignment untouched, for an alignment of 0, a record
// whose first task comes after its last, or an end beyond 64 bits.
absl::Status GreedyBySizeAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    uint64_t base_addr_align_bytes, OffsetsAssignment* assignment);

// Runs the offset planner of `strategy`: GREEDY_BY_SIZE, or NAIVE (records
// laid one after another). `reallocation_graph` is read by no offset planner
// and may be null. Any other strategy is InvalidArgument naming it, the
// assignment untouched; a planner's error is passed on.
absl::Status AssignOffsetsToTensors(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    MemoryStrategy strategy, OffsetsAssignment* assignment,
    uint64_t base_addr_align_bytes = 1,
    const std::vector<std::vector<uint64_t>>* reallocation_graph = nullptr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_MEMORY_MANAGEMENT_OFFSETS_ASSIGNMENT_H_
