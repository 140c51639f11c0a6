#include "sorvane/common/memory_management/internal.h"

#include <cstdint>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ProfileRecords = std::vector<TensorUsageRecord<uint64_t>>;

// Each profile as the record indices it holds, in order.
std::vector<std::vector<uint64_t>> ProfileIndices(
    const std::vector<TaskProfile>& profiles) {
  std::vector<std::vector<uint64_t>> indices;
  for (const TaskProfile& profile : profiles) {
    indices.emplace_back();
    for (const TensorUsageWithIndex& tensor : profile) {
      indices.back().push_back(tensor.idx);
    }
  }
  return indices;
}

TEST(TaskProfilesTest, HoldTheTensorsAliveAtEachTaskLargestFirst) {
  struct Case {
    const char* name;
    ProfileRecords records;
    std::vector<std::vector<uint64_t>> profiles;
    std::vector<uint64_t> maximums;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", {}, {}, {}},
           {"overlapping at task 1",
            {{10, 0, 1}, {20, 1, 2}},
            {{0}, {1, 0}, {1}},
            {20, 10}},
           {"equal sizes in record order",
            {{5, 0, 0}, {7, 0, 0}, {5, 0, 0}},
            {{1, 0, 2}},
            {7, 5, 5}},
           // A record that ends before it starts still counts its last task.
           {"first task after last",
            {{3, 0, 0}, {9, 3, 2}},
            {{0}, {}, {}},
            {3}},
       }) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<TaskProfile>> profiles =
        CalculateTaskProfiles(c.records);
    ASSERT_TRUE(profiles.ok()) << profiles.status();
    EXPECT_EQ(ProfileIndices(*profiles), c.profiles);
    absl::StatusOr<std::vector<uint64_t>> maximums =
        CalculatePositionalMaximums(c.records);
    ASSERT_TRUE(maximums.ok()) << maximums.status();
    EXPECT_THAT(*maximums, ElementsAreArray(c.maximums));
  }
}

// A list per task and one entry per tensor per task: a far last task or
// many tensors over many tasks would allocate without bound.
TEST(TaskProfilesTest, RefuseMoreTaskEntriesThanTheLimit) {
  struct Case {
    const char* name;
    ProfileRecords records;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"a record ending at task 2^40",
            {{1, 0, 0}, {1, 2, uint64_t{1} << 40}},
            "Task 1099511627776 exceeds the limit"},
           {"a record ending at the largest task",
            {{1, 0, kNotAssigned}},
            "exceeds the limit"},
           // Half a billion empty lists for one record under the old limit.
           {"one record ending at task 2^24",
            {{1, 0, uint64_t{1} << 24}},
            "Task 16777216 exceeds the limit"},
           {"two tensors over 2^23 + 1 tasks",
            {{1, 0, uint64_t{1} << 23}, {1, 1, 1}},
            "8388609 tasks of 2 tensors exceed the limit of 16777216"},
       }) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<TaskProfile>> profiles =
        CalculateTaskProfiles(c.records);
    EXPECT_EQ(profiles.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(profiles.status().message(), HasSubstr(c.message));
    EXPECT_EQ(CalculatePositionalMaximums(c.records).status(),
              profiles.status());
  }
}

}  // namespace
}  // namespace sorvane
