/*
 * Checks AssignObjectsToTensors, TotalSize and ObjectOffsets, and the checker that judges plans.
 * Fixed fixtures pin exact object ids and sizes per strategy. Seeded random record lists go
 * through every strategy via CheckEveryStrategy. A planner with a planted sharing fault,
 * TouchingAsDisjoint, shows that CheckObjectsAssignment rejects tensors whose lifetimes touch but
 * share an object. Each record is built as (size, first task, last task), both task bounds
 * inclusive, which is how RandomRecords and TouchingAsDisjoint read them.
 */
#include "sorvane/common/memory_management.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/memory_management/internal.h"
#include "sorvane/testing/usage_records.h"

namespace sorvane {
namespace {

using ::sorvane::testing::CheckEveryStrategy;
using ::sorvane::testing::CheckObjectsAssignment;
using ::sorvane::testing::StrategyName;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using PlanRecords = std::vector<TensorUsageRecord<uint64_t>>;
using ReallocationGraph = std::vector<std::vector<uint64_t>>;

// Largest 64-bit size; the overflow test builds sums that land exactly on it or one past it.
constexpr uint64_t kLargestSize = std::numeric_limits<uint64_t>::max();

std::vector<MemoryStrategy> AllStrategies() {
  std::vector<MemoryStrategy> strategies;
  // Casts each value 0 through 6 to a strategy; the unknown-strategy test uses 7, the first value
  // past this range.
  for (uint32_t value = 0; value <= 6; ++value) {
    strategies.push_back(static_cast<MemoryStrategy>(value));
  }
  return strategies;
}

TEST(AssignObjectsToTensorsTest, PlansFixturesExactly) {
  // One fixture: ids holds one object id per record and sizes one size per object; graph, when
  // set, is handed to the planner as its last argument.
  struct Case {
    std::string name;
    MemoryStrategy strategy;
    PlanRecords records;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> sizes;
    std::optional<ReallocationGraph> graph = std::nullopt;
  };
  std::vector<Case> cases;
  // Every strategy must give an empty plan for no records, and two objects of 10 for the touching
  // pair because both live at task 1.
  for (const MemoryStrategy strategy : AllStrategies()) {
    cases.push_back({"empty", strategy, {}, {}, {}});
    // The second starts at the task where the first ends: they overlap.
    cases.push_back(
        {"touching", strategy, {{10, 0, 1}, {10, 1, 2}}, {0, 1}, {10, 10}});
  }
  // Shared by two cases: record 3 starts at task 3 yet comes after record 2, which starts at 10,
  // so a planner must order by task rather than walk the list. Record 0 (8 bytes) lives over tasks
  // 0..5 and record 1 (16 bytes) ends at task 1.
  const PlanRecords out_of_task_order = {
      {8, 0, 5}, {16, 0, 1}, {16, 10, 12}, {8, 3, 4}};
  // EQUALITY never shares 100 with 101, but gives one object to two 100-byte tensors with disjoint
  // tasks. For the out-of-order list, EQUALITY cannot put record 3 (8 bytes) into object 0, which
  // is live to task 5, so it opens a third object. GREEDY_IN_ORDER puts records 2 and 3 into
  // 16-byte object 1, free after task 1, for a total of 24 instead of 32.
  for (Case c : std::vector<Case>{
           {"naive",
            MemoryStrategy::NAIVE,
            {{5, 0, 0}, {7, 1, 1}},
            {0, 1},
            {5, 7}},
           {"equality: 100 and 101",
            MemoryStrategy::EQUALITY,
            {{100, 0, 0}, {101, 1, 1}},
            {0, 1},
            {100, 101}},
           {"equality: 100 and 100",
            MemoryStrategy::EQUALITY,
            {{100, 0, 0}, {100, 1, 1}},
            {0, 0},
            {100}},
           // Objects 0 and 1 are freed before the third tensor, 0 first: the
           // one freed last is reused.
           {"equality: two freed objects of 64",
            MemoryStrategy::EQUALITY,
            {{64, 0, 0}, {64, 0, 1}, {64, 2, 2}},
            {0, 1, 1},
            {64, 64}},
           // Walked in list order, the last record would take the first
           // one's object, freed for the third record, while both live.
           {"equality: records out of task order",
            MemoryStrategy::EQUALITY,
            out_of_task_order,
            {0, 1, 1, 2},
            {8, 16, 8}},
           {"in order: records out of task order",
            MemoryStrategy::GREEDY_IN_ORDER,
            out_of_task_order,
            {0, 1, 1, 1},
            {8, 16}},
           {"in order: the graph is passed on",
            MemoryStrategy::GREEDY_IN_ORDER,
            {{10, 0, 0}, {10, 1, 1}},
            {0, 1},
            {10, 10},
            ReallocationGraph{{}, {}}},
           {"best: equal totals keep the size-based plan",
            MemoryStrategy::GREEDY_BEST,
            {{4, 4, 4}, {5, 2, 3}, {4, 0, 3}},
            {0, 0, 1},
            {5, 4}},
           {"best: breadth smaller by one",
            MemoryStrategy::GREEDY_BEST,
            {{4, 2, 4}, {6, 1, 1}, {3, 1, 3}, {3, 1, 3}, {6, 4, 4}},
            {0, 0, 1, 2, 1},
            {6, 6, 3}},
           // Greedy by breadth fails on a record in no task.
           {"best: breadth failing",
            MemoryStrategy::GREEDY_BEST,
            {{10, 0, 0}, {5, 3, 1}},
            {0, 0},
            {10}},
       }) {
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.name, " by ", StrategyName(c.strategy)));
    ObjectsAssignment<uint64_t> assignment;
    // Stale ids and sizes of 9, longer than any expected list, must be replaced outright: leftover
    // or appended entries fail the ElementsAreArray checks.
    assignment.object_ids = {9, 9, 9};
    assignment.object_sizes = {9, 9, 9, 9, 9, 9};
    // A graph is passed only for cases that set one; the rest pass nullptr.
    const absl::Status status =
        AssignObjectsToTensors(c.records, c.strategy, &assignment,
                               c.graph.has_value() ? &*c.graph : nullptr);
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_THAT(assignment.object_ids, ElementsAreArray(c.ids));
    EXPECT_THAT(assignment.object_sizes, ElementsAreArray(c.sizes));
  }
}

// An out-of-range strategy value must fail with kInternal and leave the caller's ids and sizes as
// they were.
TEST(AssignObjectsToTensorsTest, UnknownStrategyLeavesTheAssignment) {
  ObjectsAssignment<uint64_t> assignment;
  assignment.object_ids = {3};
  assignment.object_sizes = {4};
  const absl::Status status = AssignObjectsToTensors(
      {{1, 0, 0}}, static_cast<MemoryStrategy>(7), &assignment);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(),
            "MemoryStrategy is not supported with current tensor size type.");
  EXPECT_THAT(assignment.object_ids, ElementsAreArray({3}));
  EXPECT_THAT(assignment.object_sizes, ElementsAreArray({4}));
}

// Totals and offsets that do not fit 64 bits are errors, not wrapped sums.
TEST(AssignObjectsToTensorsTest, SumsOfSizesNeverWrap) {
  ObjectsAssignment<uint64_t> fits;
  // 5 + (max - 12) + 7 is exactly max, so the total fits; offsets are the running sums before each
  // object: 0, 5 and 5 + max - 12 = max - 7.
  fits.object_sizes = {5, kLargestSize - 12, 7};
  EXPECT_EQ(TotalSize(fits).value_or(0), kLargestSize);
  EXPECT_THAT(ObjectOffsets(fits).value_or(std::vector<uint64_t>{}),
              ElementsAreArray({uint64_t{0}, uint64_t{5}, kLargestSize - 7}));
  ObjectsAssignment<uint64_t> wraps;
  // max + 1 does not fit, and both calls must report kInvalidArgument instead of a wrapped value.
  wraps.object_sizes = {kLargestSize, 1};
  EXPECT_EQ(TotalSize(wraps).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(ObjectOffsets(wraps).status().code(),
            absl::StatusCode::kInvalidArgument);

  // Two live tensors of 2^63 bytes each: one object each, 2^64 in all.
  const uint64_t half = uint64_t{1} << 63;
  ObjectsAssignment<uint64_t> assignment;
  // Both records live at task 1, so they cannot share; the two 2^63 objects sum to 2^64, one past
  // max, and planning itself must report it.
  const absl::Status best = AssignObjectsToTensors(
      {{half, 0, 1}, {half, 1, 2}}, MemoryStrategy::GREEDY_BEST, &assignment);
  EXPECT_EQ(best.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(best.message(), HasSubstr("does not fit 64 bits"));
}

// Seeded lists of up to 300 records in no particular order: small sizes with
// a few past 2^31, lifetimes that touch or nest in others.
PlanRecords RandomRecords(uint64_t seed) {
  // A seeded mt19937_64 makes each list reproducible from the seed that the trace prints.
  std::mt19937_64 rng(seed);
  auto uniform = [&rng](uint64_t low, uint64_t high) {
    return std::uniform_int_distribution<uint64_t>(low, high)(rng);
  };
  const uint64_t count = uniform(0, 300);
  // tasks is at least 1 and at most count + 1, so even the empty list has a valid task range.
  const uint64_t tasks = uniform(1, count + 1);
  PlanRecords records;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t size = uniform(1, uint64_t{1} << 20);
    // About one record in 25 gets a size between 2^31 and 2^40, past 32-bit range.
    if (uniform(0, 24) == 0)
      size = uniform(uint64_t{1} << 31, uint64_t{1} << 40);
    // The first record has nothing earlier to relate to, so it always takes kind 0, which ignores
    // other.
    const uint64_t kind = records.empty() ? 0 : uniform(0, 3);
    const TensorUsageRecord<uint64_t> other =
        records.empty() ? TensorUsageRecord<uint64_t>(0, 0, 0)
                        : records[uniform(0, records.size() - 1)];
    uint64_t first = uniform(0, tasks);
    // One time in six the lifetime may stretch by up to tasks more; otherwise it spans at most 5
    // tasks.
    uint64_t last =
        first + (uniform(0, 5) == 0 ? uniform(0, tasks) : uniform(0, 4));
    if (kind == 1) {  // starts where the other ends
      first = other.last_task;
      last = first + uniform(0, 4);
    } else if (kind == 2) {  // ends where the other starts
      last = other.first_task;
      // Subtracting a draw from [0, last] keeps first in [0, last], so this never wraps; e.g. last
      // 3 and a draw of 2 give tasks 1..3.
      first = last - uniform(0, last);
    } else if (kind == 3) {  // inside the other
      first = uniform(other.first_task, other.last_task);
      last = uniform(first, other.last_task);
    }
    // Every kind keeps first <= last, so each record covers at least one task.
    records.emplace_back(size, first, last);
  }
  return records;
}

constexpr uint64_t kRandomLists = 40;

TEST(AssignObjectsToTensorsTest, EveryStrategyPlansSoundlyOnRandomRecords) {
  for (uint64_t seed = 0; seed < kRandomLists; ++seed) {
    const PlanRecords records = RandomRecords(seed);
    SCOPED_TRACE(absl::StrCat("seed ", seed, ", ", records.size(), " records"));
    // The expected 7 matches the count of strategy values AllStrategies builds.
    const absl::StatusOr<int> planned = CheckEveryStrategy(records);
    ASSERT_TRUE(planned.ok()) << planned.status();
    EXPECT_EQ(*planned, 7);
  }
}

// A planner with a planted fault: an object is free again at its tensor's
// last task rather than after it.
absl::Status TouchingAsDisjoint(const PlanRecords& records,
                                ObjectsAssignment<uint64_t>* assignment) {
  assignment->object_sizes.clear();
  // Every record starts unassigned; the loop below assigns each one.
  assignment->object_ids.assign(records.size(), kNotAssigned);
  // object_ends[id] holds the last task of the latest tensor placed in object id.
  std::vector<uint64_t> object_ends;
  for (const uint64_t i : IndicesByFirstTask(records)) {
    uint64_t id = 0;
    // An object counts as free when its end is <= the record's first task. For [0, 1] then [1, 2],
    // end 1 is not > first 1, so both get object 0 though they share task 1.
    while (id < object_ends.size() && object_ends[id] > records[i].first_task) {
      ++id;
    }
    if (id == object_ends.size()) {
      object_ends.push_back(0);
      assignment->object_sizes.push_back(0);
    }
    object_ends[id] = records[i].last_task;
    // An object grows to the largest tensor placed in it.
    assignment->object_sizes[id] =
        std::max(assignment->object_sizes[id], records[i].tensor_size);
    assignment->object_ids[i] = id;
  }
  return absl::OkStatus();
}

TEST(AssignObjectsToTensorsTest, PropertyCheckCatchesTouchingLifetimesShared) {
  ObjectsAssignment<uint64_t> assignment;
  ASSERT_TRUE(TouchingAsDisjoint({{1, 0, 1}, {1, 1, 2}}, &assignment).ok());
  EXPECT_EQ(
      CheckObjectsAssignment({{1, 0, 1}, {1, 1, 2}}, assignment).message(),
      "tensors 0 and 1 share object 0 with tasks [0, 1] and [1, 2]");

  // Counts seeds whose list has a touching pair the faulty planner merges; at least one of the 40
  // seeds must be caught for the loop to test anything.
  int caught = 0;
  for (uint64_t seed = 0; seed < kRandomLists; ++seed) {
    const PlanRecords records = RandomRecords(seed);
    ASSERT_TRUE(TouchingAsDisjoint(records, &assignment).ok());
    const absl::Status sound = CheckObjectsAssignment(records, assignment);
    if (sound.ok()) continue;
    ++caught;
    EXPECT_THAT(std::string(sound.message()),
                MatchesRegex("tensors [0-9]+ and [0-9]+ share object .*"));
  }
  EXPECT_GT(caught, 0);
}

}  // namespace
}  // namespace sorvane
