// The fused patterns through the kernel road's pattern pass against the
// runtime's CPU kernels: every "fusion" row on each road, with the fused
// kernel named where the row is fused and nowhere on its near misses, and
// the same rows with the pass off.

#include <string>
#include <tuple>
#include <vector>

#include "absl/algorithm/container.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// The fused kernel a row's name promises; empty for a near miss.
std::string FusedName(const std::string& row) {
  if (absl::StartsWith(row, "near")) return "";
  if (absl::StartsWith(row, "mish")) return "mish";
  if (absl::StartsWith(row, "normalization")) {
    return "mean_stddev_normalization";
  }
  if (absl::StartsWith(row, "slice-multiply")) return "slice_mul_reduce_concat";
  return "?";
}

// The window roads: the four roads and faked Mali, Adreno (no group
// reduction in the normalization) and Apple; with the pattern pass and
// without.
class FusionKernelRoadTest
    : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(FusionKernelRoadTest, EveryRowMatchesTheCpu) {
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("fusion");
  ASSERT_TRUE(cases.ok()) << cases.status();
  ASSERT_FALSE(cases->empty());
  const auto& [index, fused] = GetParam();
  KernelRoadOptions options = WindowRoads().at(index);
  {
    {
      options.fused_patterns = fused;
      KernelRoad road(options);
      for (const oracle::Case& c : *cases) {
        SCOPED_TRACE(absl::StrCat(options.name, fused ? "" : " unfused", ": ",
                                  c.name));
        const oracle::RowResult r = oracle::CheckCase(road, c);
        EXPECT_TRUE(r.passed) << r.ToString();
        std::vector<std::string> kernels;
        for (const KernelTiming& t : road.last_timings()) {
          kernels.push_back(t.node_type);
        }
        if (absl::StartsWith(c.name, "LSTM")) {
          // The import makes each gate's layer normalization a node: one
          // kernel per gate, with the pass and without.
          EXPECT_EQ(absl::c_count(kernels, "mean_stddev_normalization"), 4)
              << absl::StrJoin(kernels, ", ");
          continue;
        }
        const std::string expected = fused ? FusedName(c.name) : "";
        if (expected.empty()) {
          for (const char* name : {"mish", "mean_stddev_normalization",
                                   "slice_mul_reduce_concat"}) {
            EXPECT_FALSE(absl::c_linear_search(kernels, name))
                << absl::StrJoin(kernels, ", ");
          }
          EXPECT_GT(kernels.size(), 1u);
        } else {
          EXPECT_EQ(kernels, std::vector<std::string>{expected})
              << absl::StrJoin(kernels, ", ");
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, FusionKernelRoadTest,
    ::testing::Combine(::testing::Range(0, 7), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
      return absl::StrCat("road", std::get<0>(info.param),
                          std::get<1>(info.param) ? "_fused" : "_unfused");
    });

}  // namespace
}  // namespace sorvane::testing
