// Every row of the families the kernel road has kernels for, on every
// vendor road and precision: run with `ctest -L long`. One case per road
// (and, for the slow-to-compile unrolled convolutions, per third of the
// rows) keeps each within the suite's per-test time limit.

#include <cctype>
#include <cstdio>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/reexport.h"

namespace sorvane::testing {
namespace {

// A test name from a road's: "AMD, buffers, F32" -> "AMDbuffersF32".
std::string NameOf(const KernelRoadOptions& options) {
  // Keeps only ASCII letters and digits because gtest parameter names may hold only alphanumerics
  // and underscores. The cast to unsigned char keeps std::isalnum defined for bytes above 127. Two
  // roads whose names differ only in punctuation would give the same test name, and gtest rejects
  // duplicate names.
  std::string name;
  for (char c : options.name) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

// The parameter is an index into FullyConnectedRoads(true), not the options themselves. The
// generator, the name lambda and the test body each call FullyConnectedRoads(true) again, so all
// three depend on it returning the same list in the same order every time.
class FullyConnectedLongTest : public ::testing::TestWithParam<int> {};

TEST_P(FullyConnectedLongTest, EveryRowPasses) {
  // .at() throws if the index is out of range. The Range below is built from this same list's
  // size, so the index stays in range while the list is stable.
  const KernelRoadOptions options = FullyConnectedRoads(true).at(GetParam());
  KernelRoad road(options);
  // With no stride or first row, RunFamily runs every row of the family.
  const FamilyTally tally = RunFamily(road, "fully_connected");
  EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
  // No refusals are allowed here: every row must be taken by this road's kernels. The convolution
  // sweep below is looser.
  EXPECT_EQ(tally.refused, 0) << tally.Summary();
  // The tally is printed to stdout, so it shows in the ctest log even when the test passes.
  std::printf("fully_connected on %s: %s\n", options.name.c_str(),
              tally.Summary().c_str());
}

// Range(0, n) yields the indices 0 .. n-1, one test instance per road.
INSTANTIATE_TEST_SUITE_P(
    Roads, FullyConnectedLongTest,
    ::testing::Range(0, static_cast<int>(FullyConnectedRoads(true).size())),
    [](const ::testing::TestParamInfo<int>& info) {
      return NameOf(FullyConnectedRoads(true).at(info.param));
    });

// The convolution rows are split into this many interleaved parts. The instantiation's Range and
// the RunFamily stride both read this constant, so the parts together cover every row exactly
// once.
constexpr int kConvolutionParts = 3;

class ConvolutionLongTest
    : public ::testing::TestWithParam<std::tuple<int, int>> {};

// The parameter pair is (road index, part).
TEST_P(ConvolutionLongTest, AcceptedRowsPass) {
  const auto [road_index, part] = GetParam();
  KernelRoadOptions options = ConvolutionRoads(true).at(road_index);
  // The convolution kernel is swapped for MakeConvConstants on a copy of the road's options. The
  // refusal predicate is handed that same copy.
  options.makers["convolution_2d"] = MakeConvConstants;
  KernelRoad road(options);
  // Refused only with the kernel's predicate's own words for the row.
  const FamilyTally tally = RunFamily(
      road, "conv", kConvolutionParts, part,
      [&](const orvanta::engine_oracle::Case& c) {
        return ConvConstantsRefusal(c, options);
      });
  EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
  // Refusals are allowed in this test, so the check is passed > 0 instead of refused == 0. This
  // stops a part from passing with every row refused.
  EXPECT_GT(tally.passed, 0) << tally.Summary();
  // The part is printed one-based, matching the test name's "_part" suffix.
  std::printf("conv on %s, part %d: %s\n", options.name.c_str(), part + 1,
              tally.Summary().c_str());
}

// Combine forms every (road, part) pair, giving each road three test instances.
INSTANTIATE_TEST_SUITE_P(
    Roads, ConvolutionLongTest,
    ::testing::Combine(
        ::testing::Range(0, static_cast<int>(ConvolutionRoads(true).size())),
        ::testing::Range(0, kConvolutionParts)),
    [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
      // For example, the road "AMD, buffers, F32" with part index 1 is named
      // "AMDbuffersF32_part2".
      return absl::StrCat(
          NameOf(ConvolutionRoads(true).at(std::get<0>(info.param))), "_part",
          std::get<1>(info.param) + 1);
    });

class ConvGenericLongTest : public ::testing::TestWithParam<int> {};

TEST_P(ConvGenericLongTest, EveryRowPasses) {
  const KernelRoadOptions options = ConvGenericRoads().at(GetParam());
  KernelRoad road(options);
  // Every row of the "conv" family runs on this road's own generic convolution maker.
  const FamilyTally tally = RunFamily(road, "conv");
  EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
  EXPECT_EQ(tally.refused, 0) << tally.Summary();
  std::printf("generic conv on %s: %s\n", options.name.c_str(),
              tally.Summary().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ConvGenericLongTest,
    ::testing::Range(0, static_cast<int>(ConvGenericRoads().size())),
    [](const ::testing::TestParamInfo<int>& info) {
      return NameOf(ConvGenericRoads().at(info.param));
    });

class ElementwiseLongTest : public ::testing::TestWithParam<int> {};

TEST_P(ElementwiseLongTest, EveryRowPasses) {
  const KernelRoadOptions options = ElementwiseRoads().at(GetParam());
  KernelRoad road(options);
  const FamilyTally tally = RunFamily(road, "elementwise");
  EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
  EXPECT_EQ(tally.refused, 0) << tally.Summary();
  std::printf("elementwise on %s: %s\n", options.name.c_str(),
              tally.Summary().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ElementwiseLongTest,
    ::testing::Range(0, static_cast<int>(ElementwiseRoads().size())),
    [](const ::testing::TestParamInfo<int>& info) {
      return NameOf(ElementwiseRoads().at(info.param));
    });

class ElementwiseBeyondFloatLongTest : public ::testing::TestWithParam<int> {};

TEST_P(ElementwiseBeyondFloatLongTest, EveryRowPasses) {
  // This is called before the road runs, so the oracle has the CPU kernels these rows are checked
  // against.
  RegisterReexportRoad();  // the resampler's CPU kernel
  KernelRoadOptions options = ElementwiseRoads().at(GetParam());
  // The lstm rows need the channel concatenation maker in place of the road's default "concat".
  options.makers["concat"] = ChannelConcatMaker();
  KernelRoad road(options);
  // Both families run on the same road object, one after the other. Each family gets its own tally
  // and its own checks.
  for (const char* family : {"elementwise_beyond_float", "lstm"}) {
    const FamilyTally tally = RunFamily(road, family);
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << tally.Summary();
    std::printf("%s on %s: %s\n", family, options.name.c_str(),
                tally.Summary().c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ElementwiseBeyondFloatLongTest,
    ::testing::Range(0, static_cast<int>(ElementwiseRoads().size())),
    [](const ::testing::TestParamInfo<int>& info) {
      return NameOf(ElementwiseRoads().at(info.param));
    });

class TransposedLongTest : public ::testing::TestWithParam<int> {};

TEST_P(TransposedLongTest, EveryRowPasses) {
  const KernelRoadOptions options = TransposedRoads(true).at(GetParam());
  KernelRoad road(options);
  const FamilyTally tally = RunFamily(road, "conv_transposed");
  EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
  EXPECT_EQ(tally.refused, 0) << tally.Summary();
  std::printf("conv_transposed on %s: %s\n", options.name.c_str(),
              tally.Summary().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, TransposedLongTest,
    ::testing::Range(0, static_cast<int>(TransposedRoads(true).size())),
    [](const ::testing::TestParamInfo<int>& info) {
      return NameOf(TransposedRoads(true).at(info.param));
    });

// The parameter is a kernel name. ForcedTransposedRoads(name) yields several roads, and all of
// them run inside one test instance.
class ForcedTransposedLongTest
    : public ::testing::TestWithParam<std::string> {};

TEST_P(ForcedTransposedLongTest, EveryRowItTakesPasses) {
  for (const KernelRoadOptions& options : ForcedTransposedRoads(GetParam())) {
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "conv_transposed");
    // The road's name is streamed first because several roads share this one test.
    EXPECT_TRUE(tally.failures.empty()) << options.name << tally.Summary();
    // Rows the forced kernel does not take may be refused, but each road must still pass at least
    // one row.
    EXPECT_GT(tally.passed, 0) << options.name;
    std::printf("conv_transposed on %s: %s\n", options.name.c_str(),
                tally.Summary().c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ForcedTransposedLongTest,
                         ::testing::Values("3x3", "4x4", "3x3_thin", "thin"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // A throwaway options object carries only the name, so NameOf can be
                           // reused. For example, "3x3_thin" becomes "3x3thin".
                           KernelRoadOptions options;
                           options.name = info.param;
                           return NameOf(options);
                         });

// Every row of every table the kernel road runs, its outputs spoiled:
// zeros at F16 and F32, 1 % at F32 (planted_fault_kernel_road_test.cc says
// why not at F16).
struct SpoiledSweep {
  const char* name;
  CalculationsPrecision precision;
  orvanta::engine_oracle::OutputFault fault;
};
// Three sweeps: zeroed outputs at both precisions, and the one-percent fault only at F32.
constexpr SpoiledSweep kSpoiledSweeps[] = {
    {"zerosF16", CalculationsPrecision::F16,
     orvanta::engine_oracle::OutputFault::kZero},
    {"zerosF32", CalculationsPrecision::F32,
     orvanta::engine_oracle::OutputFault::kZero},
    {"onePercentF32", CalculationsPrecision::F32,
     orvanta::engine_oracle::OutputFault::kOnePercentHigh}};

class SpoiledKernelLongTest
    : public ::testing::TestWithParam<std::tuple<int, int>> {};

// The test passes only if every spoiled row is caught as failing.
TEST_P(SpoiledKernelLongTest, EveryRowFails) {
  RegisterReexportRoad();  // the custom operators' CPU kernels
  const std::string table = KernelRoadTables().at(std::get<0>(GetParam()));
  const SpoiledSweep& sweep = kSpoiledSweeps[std::get<1>(GetParam())];
  // Apart from the name and precision, the road keeps its default options.
  KernelRoadOptions options;
  options.name = sweep.name;
  options.precision = sweep.precision;
  KernelRoad road(options);
  // The rows come straight from the table, not through RunFamily, so RunSpoiled can apply the
  // fault to each one.
  absl::StatusOr<std::vector<orvanta::engine_oracle::Case>> cases =
      orvanta::engine_oracle::CaseTable(table);
  // ASSERT ends this instance if the table cannot be loaded, since every check below reads its
  // rows.
  ASSERT_TRUE(cases.ok()) << cases.status();
  const FaultTally tally = RunSpoiled(road, sweep.fault, *cases);
  // `missed` holds the rows that still passed with spoiled outputs; it must be empty.
  EXPECT_TRUE(tally.missed.empty()) << tally.Summary();
  // Refused rows are listed one per line in the failure message.
  EXPECT_TRUE(tally.refused.empty()) << absl::StrJoin(tally.refused, "\n");
  // A row may stay near zero only if ZeroByConstruction accepts it. Any other near-zero row fails
  // the test.
  for (const std::string& row : tally.near_zero) {
    EXPECT_TRUE(ZeroByConstruction(row)) << row;
  }
  std::printf("%s, %s: %s\n", table.c_str(), sweep.name,
              tally.Summary().c_str());
  for (const std::string& row : tally.near_zero) {
    std::printf("  near zero: %s\n", row.c_str());
  }
  // Unmoved rows are printed for the log but not asserted on.
  for (const std::string& row : tally.unmoved) {
    std::printf("  unmoved: %s\n", row.c_str());
  }
}

// Every table is paired with each of the three sweeps.
INSTANTIATE_TEST_SUITE_P(
    Tables, SpoiledKernelLongTest,
    ::testing::Combine(
        ::testing::Range(0, static_cast<int>(KernelRoadTables().size())),
        ::testing::Range(0, static_cast<int>(std::size(kSpoiledSweeps)))),
    [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
      // The name is the table name stripped to alphanumerics, then "_" and the sweep name, for
      // example ending in "_zerosF16".
      KernelRoadOptions options;
      options.name = KernelRoadTables().at(std::get<0>(info.param));
      return absl::StrCat(NameOf(options), "_",
                          kSpoiledSweeps[std::get<1>(info.param)].name);
    });

}  // namespace
}  // namespace sorvane::testing
