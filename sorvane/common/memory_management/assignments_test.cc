// The breadth, size, greedy-in-order and min-cost-flow strategies on small
// fixtures whose plans are known exactly: tie-breaks are part of the
// contract, since plans are compared against earlier ones.

#include <cstdint>
#include <functional>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/memory_management/greedy_by_breadth_assignment.h"
#include "sorvane/common/memory_management/greedy_by_size_assignment.h"
#include "sorvane/common/memory_management/greedy_in_order_assignment.h"
#include "sorvane/common/memory_management/min_cost_flow_assignment.h"

namespace sorvane {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Records = std::vector<TensorUsageRecord<uint64_t>>;
using Graph = std::vector<std::vector<uint64_t>>;
using Planner =
    std::function<absl::Status(const Records&, ObjectsAssignment<uint64_t>*)>;

// Captures `graph` by value, so the pointer passed to GreedyInOrderAssignment points into the
// closure's own copy, which lives as long as the returned Planner; pointing at the parameter
// instead would dangle once this function returns.
Planner InOrderWith(Graph graph) {
  return
      [graph](const Records& records, ObjectsAssignment<uint64_t>* assignment) {
        return GreedyInOrderAssignment(records, assignment, &graph);
      };
}

// Sizes past 32 bits for the min-cost-flow fixture, where the third tensor must take the object of
// exactly its own size.
constexpr uint64_t k2To32 = uint64_t{1} << 32;
constexpr uint64_t k2To33 = uint64_t{1} << 33;

// Each case runs one planner and compares both vectors in full, so a changed tie-break fails here.
// Trace of "in order: 60 and 140 for 100": tensors 0 and 1 get objects 0 and 1; tensor 2 starts at
// task 1, after both ended at task 0, and is 40 from either size, so the tie goes to 140, giving
// ids {0, 1, 1} and sizes {60, 140}.
TEST(AssignmentStrategiesTest, PlanFixturesExactly) {
  // Without a graph, the null default selects the nearest-in-size rule.
  const Planner in_order = [](const Records& records,
                              ObjectsAssignment<uint64_t>* assignment) {
    return GreedyInOrderAssignment(records, assignment);
  };
  const Planner breadth = GreedyByBreadthAssignment;
  // Trace of "size: position before distance": the maximums are {3, 2}, so both tensors of 3 rank
  // at position 0 and the 2 at position 1; tensor 0 opens object 0, and tensor 1 joins it at
  // distance 3 even though tensor 2 is only 2 away, since position is compared first; tensor 2
  // then overlaps tensor 1 and opens object 1.
  const Planner by_size = GreedyBySizeDistPriorityAssignment;
  const Planner flow = MinCostFlowAssignment;
  // Records read as size, first task, last task; `ids` holds one object id per record and `sizes`
  // one size per object, in id order.
  struct Case {
    const char* name;
    Planner plan;
    Records records;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> sizes;
  };
  // Trace of "breadth: 50 among objects of 80, 60 and 40": the breadths of tasks 0 to 4 are 80,
  // 140, 180, 0 and 50, so task 2 comes first and its 80, 60 and 40 open objects 0 to 2; at task 4
  // every schedule fits, 80 is taken first, 60 beats it as a smaller one still large enough, and
  // 40 is too small, so the 50 joins object 1.
  for (const Case& c : std::vector<Case>{
           // Greedy in order: the free object nearest in size, the larger on
           // a tie.
           {"in order: 60 and 140 for 100",
            in_order,
            {{60, 0, 0}, {140, 0, 0}, {100, 1, 1}},
            {0, 1, 1},
            {60, 140}},
           {"in order: 70 and 140 for 100",
            in_order,
            {{70, 0, 0}, {140, 0, 0}, {100, 1, 1}},
            {0, 1, 0},
            {100, 140}},
           {"in order: a lone 40 grows to 100",
            in_order,
            {{40, 0, 0}, {100, 1, 1}},
            {0, 0},
            {100}},
           // With a reallocation graph: only objects whose last tensor lists
           // the new one, the smaller on a tie.
           {"graph listing no tensor",
            InOrderWith({{}, {}, {}}),
            {{10, 0, 0}, {10, 1, 1}, {10, 2, 2}},
            {0, 1, 2},
            {10, 10, 10}},
           {"graph: 60 and 140 for 100",
            InOrderWith({{2}, {2}, {}}),
            {{60, 0, 0}, {140, 0, 0}, {100, 1, 1}},
            {0, 1, 0},
            {100, 140}},
           {"graph allowing only 140",
            InOrderWith({{}, {2}, {}}),
            {{60, 0, 0}, {140, 0, 0}, {100, 1, 1}},
            {0, 1, 1},
            {60, 140}},
           // Tensor 1 has no entry: its object is no one's to take.
           {"graph without an entry for the object's tensor",
            InOrderWith({{1, 2}}),
            {{60, 0, 0}, {100, 0, 0}, {100, 1, 1}},
            {0, 1, 0},
            {100, 100}},
           {"empty graph",
            InOrderWith({}),
            {{8, 0, 0}, {8, 1, 1}},
            {0, 1},
            {8, 8}},
           // Greedy by breadth: the smallest object large enough, else the
           // largest, whatever the order of their ids. The tensor of 50 comes
           // last, its task being the narrowest.
           {"breadth: 50 among objects of 80, 60 and 40",
            breadth,
            {{80, 0, 2}, {60, 1, 2}, {40, 2, 2}, {50, 4, 4}},
            {0, 1, 2, 1},
            {80, 60, 40}},
           {"breadth: 50 among objects of 60, 80 and 40",
            breadth,
            {{80, 4, 4}, {40, 0, 3}, {60, 2, 4}, {60, 3, 3}, {50, 5, 5}},
            {1, 2, 0, 1, 0},
            {60, 80, 40}},
           {"breadth: 50 among objects of 80, 40 and 60",
            breadth,
            {{60, 4, 4}, {40, 0, 3}, {60, 3, 4}, {80, 1, 1}, {50, 5, 5}},
            {0, 1, 2, 0, 2},
            {80, 40, 60}},
           {"breadth: 50 among objects of 40 and 20",
            breadth,
            {{40, 0, 1}, {20, 1, 1}, {50, 3, 3}},
            {0, 1, 0},
            {50, 20}},
           // Tasks 1 and 2 are equally broad: task 1's tensors are placed
           // first.
           {"breadth: equal breadths in task order",
            breadth,
            {{4, 2, 2}, {4, 0, 2}, {4, 1, 1}, {4, 3, 3}},
            {1, 0, 1, 0},
            {4, 4}},
           // Greedy by size: position, then distance, then size, then index.
           {"size: position before distance",
            by_size,
            {{3, 4, 4}, {3, 0, 1}, {2, 0, 2}},
            {0, 0, 1},
            {3, 2}},
           {"size: distance before size",
            by_size,
            {{4, 1, 1}, {4, 0, 3}, {1, 4, 4}, {3, 2, 3}},
            {0, 1, 0, 0},
            {4, 4}},
           {"size: the larger first",
            by_size,
            {{3, 1, 3}, {3, 3, 3}, {1, 2, 2}},
            {0, 1, 1},
            {3, 3}},
           {"size: the lower index first",
            by_size,
            {{3, 1, 1}, {3, 1, 1}},
            {0, 1},
            {3, 3}},
           {"size: every object overlapping",
            by_size,
            {{5, 0, 2}, {5, 2, 3}, {5, 1, 4}},
            {0, 1, 2},
            {5, 5, 5}},
           // Min-cost flow.
           {"flow: A hands its object to B",
            flow,
            {{100, 0, 1}, {60, 2, 3}},
            {0, 0},
            {100}},
           {"flow: three overlapping tensors",
            flow,
            {{30, 0, 2}, {10, 1, 3}, {20, 2, 4}},
            {0, 1, 2},
            {30, 10, 20}},
           // Sizes past 32 bits cost what they are: the third tensor takes
           // the object of its own size.
           {"flow: sizes of 2^32 and 2^33",
            flow,
            {{k2To32, 0, 0}, {k2To33, 0, 0}, {k2To33, 1, 1}},
            {0, 1, 1},
            {k2To32, k2To33}},
           {"flow: a chain of hand-overs",
            flow,
            {{50, 0, 0}, {70, 1, 1}, {60, 2, 2}},
            {0, 0, 0},
            {70}},
       }) {
    // All cases share one test, so the case name is attached to every failure message below.
    SCOPED_TRACE(c.name);
    ObjectsAssignment<uint64_t> assignment;
    // Whatever the assignment held before is overwritten.
    assignment.object_ids = {7, 7, 7, 7, 7, 7};
    // Six stale ids, more than any fixture has records, and a stale size: a planner that appended
    // or kept old entries would leave them in its result.
    assignment.object_sizes = {1};
    // ASSERT returns from the whole test, so a planner error skips the remaining cases instead of
    // comparing the plan that failed.
    ASSERT_TRUE(c.plan(c.records, &assignment).ok());
    EXPECT_THAT(assignment.object_ids, ElementsAreArray(c.ids));
    EXPECT_THAT(assignment.object_sizes, ElementsAreArray(c.sizes));
  }
}

// Each case checks the status code and a substring of the message and, where `untouched` is set,
// that the sentinel assignment survived.
TEST(AssignmentStrategiesTest, RefuseWhatTheyCannotPlan) {
  // Entry 0 lists 2 before 1, so GreedyInOrderAssignment rejects it before clearing the
  // assignment.
  const Graph unsorted = {{2, 1}, {}, {}};
  struct Case {
    const char* name;
    Planner plan;
    Records records;
    absl::StatusCode code;
    const char* message;
    // Whether the assignment is left as it was.
    bool untouched;
  };
  // In the first case record 1 starts at task 3 but ends at task 1, so it lies in no task profile
  // and stays unassigned; breadth notices only after rewriting the assignment, hence untouched is
  // false. Greedy by size computes the maximums ({10} in the second case, none in the third) and
  // fails on the position before writing anything.
  for (const Case& c : std::vector<Case>{
           {"breadth: a record in no task",
            GreedyByBreadthAssignment,
            {{10, 0, 0}, {5, 3, 1}},
            absl::StatusCode::kInternal,
            "Error while calculating the assignment.",
            false},
           {"size: a record in no task larger than every maximum",
            GreedyBySizeDistPriorityAssignment,
            {{10, 0, 0}, {20, 3, 1}},
            absl::StatusCode::kInternal,
            "Variable pos must be positive.",
            true},
           {"size: only records in no task",
            GreedyBySizeDistPriorityAssignment,
            {{10, 3, 1}},
            absl::StatusCode::kInternal,
            "Variable pos must be positive.",
            true},
           {"breadth: a record ending at task 2^40",
            GreedyByBreadthAssignment,
            {{1, 0, uint64_t{1} << 40}},
            absl::StatusCode::kInvalidArgument,
            "exceeds the limit",
            true},
           {"size: a record ending at task 2^40",
            GreedyBySizeDistPriorityAssignment,
            {{1, 0, uint64_t{1} << 40}},
            absl::StatusCode::kInvalidArgument,
            "exceeds the limit",
            true},
           {"flow: 513 records", MinCostFlowAssignment,
            Records(513, {1, 0, 0}), absl::StatusCode::kResourceExhausted,
            "at most 512 tensors, not 513", true},
           {"flow: a size past the limit",
            MinCostFlowAssignment,
            {{1, 0, 0}, {kMaxMinCostFlowTensorSize + 1, 1, 1}},
            absl::StatusCode::kInvalidArgument,
            "Tensor 1 of size 562949953421313 is too large",
            true},
           {"in order: an unsorted graph entry",
            InOrderWith(unsorted),
            {{1, 0, 0}, {1, 1, 1}, {1, 2, 2}},
            absl::StatusCode::kInvalidArgument,
            "Reallocation graph entry 0 is not sorted.",
            true},
       }) {
    SCOPED_TRACE(c.name);
    ObjectsAssignment<uint64_t> assignment;
    assignment.object_ids = {7};
    assignment.object_sizes = {9};
    const absl::Status status = c.plan(c.records, &assignment);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(status.message(), HasSubstr(c.message));
    // Only checked where the planner fails before writing; breadth's no-task error comes after it
    // has rewritten the assignment.
    if (c.untouched) {
      EXPECT_THAT(assignment.object_ids, ElementsAreArray({7}));
      EXPECT_THAT(assignment.object_sizes, ElementsAreArray({9}));
    }
  }
}

}  // namespace
}  // namespace sorvane
