// The model road end to end on lavapipe: one small model converted by the
// default selector and run node by node against the runtime's CPU kernels.
// Every family and the project's whole models carry the `long` label
// (gpu_model_road_long_test.cc).

#include "sorvane/testing/gpu_model_road.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "tools/engine_oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

TEST(GpuModelRoadTest, ChainModelMatchesTheCpu) {
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("chain");
  ASSERT_TRUE(cases.ok()) << cases.status();
  ASSERT_FALSE(cases->empty());
  const oracle::Case* chosen = nullptr;
  for (const oracle::Case& c : *cases) {
    if (!c.must_refuse) {
      chosen = &c;
      break;
    }
  }
  ASSERT_NE(chosen, nullptr);
  GpuModelRoad road(GpuModelRoadOptions{});
  const oracle::RowResult result = oracle::CheckCase(road, *chosen);
  EXPECT_TRUE(result.passed) << result.ToString();
  EXPECT_GT(road.last_stats().model_nodes, 0);
  for (const GpuNode& node : road.last_model().nodes) {
    EXPECT_FALSE(node.name.empty());
  }
}

TEST(GpuModelRoadTest, RegistersBothPrecisions) {
  RegisterGpuModelRoads();
  RegisterGpuModelRoads();
  for (const char* name : {"gpu_model_f32", "gpu_model_f16"}) {
    absl::StatusOr<std::unique_ptr<oracle::Road>> road =
        oracle::CreateRoad(name);
    ASSERT_TRUE(road.ok()) << road.status();
    EXPECT_EQ((*road)->name(), name);
  }
}

}  // namespace
}  // namespace sorvane::testing
