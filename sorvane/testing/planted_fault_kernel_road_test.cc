// Kernels that write zeros, or results 1 % too large, on the kernel road:
// every row whose reference is not near zero must fail the comparison, or
// its bound lets a broken kernel through. Zeros on kernel_f16, where the
// bounds are widest; 1 % on kernel_f32: in half precision 1 % is about 20
// units of roundoff, within the worst-case bound of any accumulation longer
// than that or any transcendental function. Every row of every table in the
// long sweep (kernel_road_long_test.cc); a spread of them here.

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

KernelRoadOptions SpoiledRoadOptions(CalculationsPrecision precision) {
  KernelRoadOptions options;
  options.name = precision == CalculationsPrecision::F32 ? "kernel_f32"
                                                         : "kernel_f16";
  options.precision = precision;
  return options;
}

TEST(SpoiledKernelTest, RowsWithDataThatCannotCancelFailAZeroKernel) {
  // Rows whose bound all-zero outputs met, or could meet by their data:
  // mish and its near miss (exp(x) + 1 cannot cancel), the LSTM cells,
  // three convolutions in a chain, and means of many terms.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"fusion", {"mish", "near mish", "LSTM"}},
      {"lstm", {"LSTM"}},
      {"chain", {"chain 1x6x5x13: DEPTHWISE_CONV_2D CONV_2D DEPTHWISE_CONV_2D"}},
      {"pool", {"AVERAGE_POOL_2D 1x7x7x1 k7"}},
      {"mean", {"MEAN 1x5x4x6 over 1,2,3", "SUM 1x5x4x6 over 1,2,3",
                "MEAN 1x8x8x"}}};
  KernelRoad road(SpoiledRoadOptions(CalculationsPrecision::F16));
  int caught = 0;
  for (const auto& [table, prefixes] : rows) {
    absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable(table);
    ASSERT_TRUE(cases.ok()) << cases.status();
    std::vector<oracle::Case> picked;
    for (const oracle::Case& c : *cases) {
      for (const std::string& prefix : prefixes) {
        if (absl::StartsWith(c.name, prefix)) {
          picked.push_back(c);
          break;
        }
      }
    }
    const FaultTally tally =
        RunSpoiled(road, oracle::OutputFault::kZero, picked);
    EXPECT_EQ(tally.caught, static_cast<int>(picked.size()))
        << table << ": " << tally.Summary();
    caught += tally.caught;
  }
  EXPECT_EQ(caught, 11 + 6 + 1 + 1 + 2 + 4);
}

TEST(SpoiledKernelTest, EveryTableFailsZerosAtHalfAndOnePercentAtFloat) {
  RegisterReexportRoad();  // the custom operators' CPU kernels
  struct Sweep {
    CalculationsPrecision precision;
    oracle::OutputFault fault;
    int first;
  };
  constexpr int kStride = 24;
  for (const Sweep& sweep :
       {Sweep{CalculationsPrecision::F16, oracle::OutputFault::kZero, 0},
        Sweep{CalculationsPrecision::F32,
              oracle::OutputFault::kOnePercentHigh, kStride / 2}}) {
    KernelRoad road(SpoiledRoadOptions(sweep.precision));
    int caught = 0;
    for (const std::string& table : KernelRoadTables()) {
      SCOPED_TRACE(absl::StrCat(road.name(), " ", table));
      absl::StatusOr<std::vector<oracle::Case>> cases =
          oracle::CaseTable(table);
      ASSERT_TRUE(cases.ok()) << cases.status();
      std::vector<oracle::Case> spread;
      for (size_t i = sweep.first % cases->size(); i < cases->size();
           i += kStride) {
        spread.push_back((*cases)[i]);
      }
      const FaultTally tally = RunSpoiled(road, sweep.fault, spread);
      EXPECT_TRUE(tally.missed.empty()) << tally.Summary();
      EXPECT_TRUE(tally.refused.empty()) << absl::StrJoin(tally.refused, "\n");
      for (const std::string& row : tally.near_zero) {
        EXPECT_TRUE(ZeroByConstruction(row)) << row;
      }
      caught += tally.caught;
    }
    EXPECT_GE(caught, 40) << road.name();
  }
}

}  // namespace
}  // namespace sorvane::testing
