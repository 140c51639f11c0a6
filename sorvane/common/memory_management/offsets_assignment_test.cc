// Offsets in one block: exact plans for small fixtures, the refusals, and a
// property run over random records that no two live tensors share a byte.

#include "sorvane/common/memory_management/offsets_assignment.h"

#include <cstdint>
#include <random>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Records = std::vector<TensorUsageRecord<uint64_t>>;

// Each fixture follows the greedy walk. In the chain, record 1 (size 20) goes to 0; record 0
// overlaps it at task 1 and moves to 20; record 2 meets record 1 at task 2, skips record 0, whose
// lifetime ended at task 1, and also lands at 20.
TEST(OffsetsAssignmentTest, GreedyBySizePlansFixturesExactly) {
  struct Case {
    const char* name;
    Records records;
    uint64_t alignment;
    std::vector<uint64_t> offsets;
    uint64_t total;
  };
  // In "room shared by disjoint lifetimes" the order is 64, 32, then the two 16s in record order.
  // Record 1 lands at 64 beside record 2, whose lifetime starts after it ends, and record 3 meets
  // record 2 and goes to 96.
  const Case cases[] = {
      {"empty", {}, 1, {}, 0},
      {"disjoint lifetimes share offset 0",
       {{16, 0, 1}, {32, 2, 3}, {8, 4, 4}},
       1,
       {0, 0, 0},
       32},
      // A chain a->b->c: b overlaps both, a and c may share.
      {"chain", {{10, 0, 1}, {20, 1, 2}, {10, 2, 3}}, 1, {20, 0, 20}, 30},
      // Largest first; a short-lived record shares room with a later one.
      {"room shared by disjoint lifetimes",
       {{64, 0, 2}, {16, 0, 0}, {32, 1, 2}, {16, 2, 2}},
       1,
       {0, 64, 64, 96},
       112},
      {"alignment rounds offsets up",
       {{10, 0, 1}, {6, 0, 1}, {3, 1, 1}},
       8,
       {0, 16, 24},
       27},
      // Closed intervals: last task 1 meets first task 1.
      {"touching lifetimes overlap", {{8, 0, 1}, {8, 1, 2}}, 1, {0, 8}, 16},
      {"equal sizes in record order",
       {{8, 0, 0}, {8, 0, 0}, {8, 0, 0}},
       1,
       {0, 8, 16},
       24},
      {"zero-size record takes no room",
       {{0, 0, 3}, {8, 0, 3}},
       1,
       {0, 0},
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OffsetsAssignment assignment;
    ASSERT_TRUE(
        AssignOffsetsToTensors(c.records, MemoryStrategy::GREEDY_BY_SIZE,
                               &assignment, c.alignment)
            .ok());
    EXPECT_THAT(assignment.offsets, ElementsAreArray(c.offsets));
    // total_size is the furthest end, not rounded up: 24 + 3 = 27 in the alignment case, where the
    // 6 starts at 10 rounded to 16 and the 3 starts at 22 rounded to 24.
    EXPECT_EQ(assignment.total_size, c.total);
  }
}

TEST(OffsetsAssignmentTest, NaiveLaysRecordsOneAfterAnother) {
  OffsetsAssignment assignment;
  // The offsets are 0, then 10 rounded up to 12, then 18 rounded up to 20. Lifetimes are ignored,
  // and the total of 21 is the unaligned end.
  ASSERT_TRUE(AssignOffsetsToTensors({{10, 0, 0}, {6, 5, 5}, {1, 9, 9}},
                                     MemoryStrategy::NAIVE, &assignment, 4)
                  .ok());
  EXPECT_THAT(assignment.offsets, ElementsAreArray({0, 12, 20}));
  EXPECT_EQ(assignment.total_size, 21u);
}

TEST(OffsetsAssignmentTest, RefusesAndLeavesTheAssignmentUntouched) {
  const uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* name;
    Records records;
    MemoryStrategy strategy;
    uint64_t alignment;
    const char* message;
  };
  // In the aligned overflow case the second record must start at UINT64_MAX - 2 rounded up to 8,
  // which wraps. The last case names MINCOSTFLOW by its value, 6.
  const Case cases[] = {
      {"zero alignment", {{8, 0, 0}}, MemoryStrategy::GREEDY_BY_SIZE, 0,
       "alignment"},
      {"backwards lifetime", {{8, 0, 0}, {8, 3, 2}},
       MemoryStrategy::GREEDY_BY_SIZE, 1, "Usage record 1 ends before"},
      {"end beyond 64 bits", {{kMax - 4, 0, 0}, {8, 0, 0}},
       MemoryStrategy::GREEDY_BY_SIZE, 1, "64 bits"},
      {"naive end beyond 64 bits", {{kMax - 4, 0, 0}, {8, 0, 0}},
       MemoryStrategy::NAIVE, 1, "64 bits"},
      {"aligned end beyond 64 bits", {{kMax - 2, 0, 0}, {1, 0, 0}},
       MemoryStrategy::GREEDY_BY_SIZE, 8, "64 bits"},
      {"strategy without offsets", {{8, 0, 0}}, MemoryStrategy::MINCOSTFLOW,
       1, "memory strategy 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OffsetsAssignment assignment;
    // These preset values would be changed by any write, even of an empty plan.
    assignment.offsets = {77};
    assignment.total_size = 99;
    const absl::Status status = AssignOffsetsToTensors(
        c.records, c.strategy, &assignment, c.alignment);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(status.message(), HasSubstr(c.message));
    EXPECT_THAT(assignment.offsets, ElementsAreArray({77}));
    EXPECT_EQ(assignment.total_size, 99u);
  }
}

TEST(OffsetsAssignmentTest, LiveRecordsNeverShareBytes) {
  // A fixed seed keeps every run's records the same.
  std::mt19937_64 random(94);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int count = 1 + static_cast<int>(random() % 40);
    // The alignment is 1, 2, 4, 8 or 16.
    const uint64_t alignment = uint64_t{1} << (random() % 5);
    Records records;
    uint64_t naive_total = 0;
    for (int i = 0; i < count; ++i) {
      const uint64_t first = random() % 30;
      // About one record in four gets a size of 0 to 2, so zero-size records and tiny gaps come up
      // often.
      const uint64_t size = random() % 4 == 0 ? random() % 3 : random() % 500;
      // Lifetimes last 1 to 8 tasks and never run backwards, so CheckRecords accepts every round.
      records.emplace_back(size, first, first + random() % 8);
      // Each record adds its size plus a whole alignment step, which is more than records laid end
      // to end with padding can take; the greedy total is expected to stay within it.
      naive_total += size + alignment;
    }
    OffsetsAssignment assignment;
    ASSERT_TRUE(GreedyBySizeAssignment(records, alignment, &assignment).ok());
    ASSERT_EQ(assignment.offsets.size(), records.size());
    uint64_t end = 0;
    for (int i = 0; i < count; ++i) {
      const uint64_t a = assignment.offsets[i];
      EXPECT_EQ(a % alignment, 0u);
      end = std::max(end, a + records[i].tensor_size);
      for (int j = i + 1; j < count; ++j) {
        // Lifetimes are closed intervals, so a single shared task counts as overlap.
        const bool live_together =
            records[i].first_task <= records[j].last_task &&
            records[j].first_task <= records[i].last_task;
        const uint64_t b = assignment.offsets[j];
        // Byte ranges are half-open, from offset to offset + size; a zero-size record holds no
        // byte and clashes with nothing.
        const bool share_bytes = records[i].tensor_size != 0 &&
                                 records[j].tensor_size != 0 &&
                                 a < b + records[j].tensor_size &&
                                 b < a + records[i].tensor_size;
        EXPECT_FALSE(live_together && share_bytes) << i << " and " << j;
      }
    }
    EXPECT_EQ(assignment.total_size, end);
    EXPECT_LE(assignment.total_size, naive_total);
  }
}

}  // namespace
}  // namespace sorvane
