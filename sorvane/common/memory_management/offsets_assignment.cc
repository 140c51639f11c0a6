/*
 * Plans byte offsets into one block for a list of usage records, using one of two strategies
 * chosen in AssignOffsetsToTensors. Both strategies first pass CheckRecords, which keeps AlignUp
 * from dividing by zero and refuses lifetimes that run backwards. Both build the result in a local
 * value and move it into the caller's assignment only on success, so every refusal leaves the
 * assignment as it was. NaiveOffsets lays records end to end. GreedyBySizeAssignment places the
 * largest first, each one scanning the records already placed, which are kept sorted by offset.
 * Every addition is checked before it is made, so an end past 64 bits is refused rather than
 * wrapped.
 */
#include "sorvane/common/memory_management/offsets_assignment.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

using Records = std::vector<TensorUsageRecord<uint64_t>>;

// `value` rounded up to a multiple of `alignment`; false when that does not
// fit 64 bits.
bool AlignUp(uint64_t value, uint64_t alignment, uint64_t* out) {
  // Example: value 10 at alignment 8 gives remainder 2, step 6, and result 16. The alignment is
  // never 0 here, because CheckRecords refuses it first.
  const uint64_t remainder = value % alignment;
  if (remainder == 0) {
    *out = value;
    return true;
  }
  const uint64_t step = alignment - remainder;
  // Here value + step would wrap: UINT64_MAX - 2 at alignment 8 has remainder 5 and needs step 3.
  if (value > UINT64_MAX - step) return false;
  *out = value + step;
  return true;
}

absl::Status CheckRecords(const Records& usage_records,
                          uint64_t base_addr_align_bytes) {
  if (base_addr_align_bytes == 0) {
    return absl::InvalidArgumentError("Offset alignment must not be 0");
  }
  for (size_t i = 0; i < usage_records.size(); ++i) {
    if (usage_records[i].first_task > usage_records[i].last_task) {
      return absl::InvalidArgumentError(
          absl::StrCat("Usage record ", i, " ends before it starts"));
    }
  }
  return absl::OkStatus();
}

absl::Status EndBeyond64Bits() {
  return absl::InvalidArgumentError("Planned memory does not fit 64 bits");
}

absl::Status NaiveOffsets(const Records& usage_records,
                          uint64_t base_addr_align_bytes,
                          OffsetsAssignment* assignment) {
  OffsetsAssignment result;
  uint64_t end = 0;
  for (const TensorUsageRecord<uint64_t>& record : usage_records) {
    uint64_t offset;
    if (!AlignUp(end, base_addr_align_bytes, &offset) ||
        offset > UINT64_MAX - record.tensor_size) {
      return EndBeyond64Bits();
    }
    result.offsets.push_back(offset);
    end = offset + record.tensor_size;
  }
  // The total is the end of the last record, not rounded up: sizes 10, 6, 1 at alignment 4 give
  // offsets 0, 12, 20 and a total of 21.
  result.total_size = end;
  *assignment = std::move(result);
  return absl::OkStatus();
}

}  // namespace

absl::Status GreedyBySizeAssignment(const Records& usage_records,
                                    uint64_t base_addr_align_bytes,
                                    OffsetsAssignment* assignment) {
  RETURN_IF_ERROR(CheckRecords(usage_records, base_addr_align_bytes));
  std::vector<size_t> order(usage_records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort is stable, so equal sizes stay in record order, which fixes the plan for ties.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return usage_records[a].tensor_size > usage_records[b].tensor_size;
  });

  OffsetsAssignment result;
  result.offsets.assign(usage_records.size(), 0);
  // Placed records as (offset, index), kept sorted by offset.
  std::vector<std::pair<uint64_t, size_t>> placed;
  placed.reserve(usage_records.size());
  for (const size_t index : order) {
    const TensorUsageRecord<uint64_t>& record = usage_records[index];
    uint64_t candidate = 0;
    // Walking by offset, the first gap between overlapping neighbours that
    // holds the record is the lowest one.
    for (const auto& [offset, other_index] : placed) {
      const TensorUsageRecord<uint64_t>& other = usage_records[other_index];
      if (other.last_task < record.first_task ||
          record.last_task < other.first_task) {
        continue;
      }
      // A zero-size record holds no bytes, so it neither blocks a gap nor pushes the candidate.
      if (other.tensor_size == 0) continue;
      // This cannot wrap: the overflow check below refused any record whose end would not fit when
      // that record was placed.
      const uint64_t other_end = offset + other.tensor_size;
      if (offset >= candidate && offset - candidate >= record.tensor_size) {
        break;
      }
      // Only an overlapping record that reaches past the candidate pushes it, to that record's
      // aligned end; one ending at or below the candidate leaves it unchanged.
      if (other_end > candidate &&
          !AlignUp(other_end, base_addr_align_bytes, &candidate)) {
        return EndBeyond64Bits();
      }
    }
    if (candidate > UINT64_MAX - record.tensor_size) return EndBeyond64Bits();
    result.offsets[index] = candidate;
    result.total_size =
        std::max(result.total_size, candidate + record.tensor_size);
    // upper_bound on (offset, index) keeps `placed` sorted, with equal offsets ordered by index,
    // so the next scan still meets records in offset order.
    placed.insert(std::upper_bound(placed.begin(), placed.end(),
                                   std::make_pair(candidate, index)),
                  {candidate, index});
  }
  *assignment = std::move(result);
  return absl::OkStatus();
}

absl::Status AssignOffsetsToTensors(
    const Records& usage_records, MemoryStrategy strategy,
    OffsetsAssignment* assignment, uint64_t base_addr_align_bytes,
    const std::vector<std::vector<uint64_t>>* /*reallocation_graph*/) {
  // NAIVE checks here because NaiveOffsets does not; it refuses a backwards lifetime even though
  // it never reads lifetimes.
  switch (strategy) {
    case MemoryStrategy::NAIVE:
      RETURN_IF_ERROR(CheckRecords(usage_records, base_addr_align_bytes));
      return NaiveOffsets(usage_records, base_addr_align_bytes, assignment);
    case MemoryStrategy::GREEDY_BY_SIZE:
      return GreedyBySizeAssignment(usage_records, base_addr_align_bytes,
                                    assignment);
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("No offset planner for memory strategy ",
                       static_cast<uint32_t>(strategy)));
  }
}

}  // namespace sorvane
