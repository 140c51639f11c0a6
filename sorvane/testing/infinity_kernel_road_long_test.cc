// Every row of the infinity sweep on every road of its family: run with
// `ctest -L long`. A family's rows are split in parts where one road's
// would pass the suite's per-case time limit.

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "sorvane/testing/infinity_sweep.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"

namespace sorvane::testing {
namespace {

struct InfinityCase {
  int family, road, part;
};

// Every part of every road of every family of the sweep, in order.
std::vector<InfinityCase> InfinityCases() {
  std::vector<InfinityCase> cases;
  const std::vector<InfinityFamily> families = InfinityFamilies();
  for (size_t f = 0; f < families.size(); ++f) {
    for (size_t r = 0; r < families[f].roads.size(); ++r) {
      for (int part = 0; part < families[f].parts; ++part) {
        cases.push_back({static_cast<int>(f), static_cast<int>(r), part});
      }
    }
  }
  return cases;
}

class InfinityLongTest : public ::testing::TestWithParam<int> {};

TEST_P(InfinityLongTest, FiniteWhereTheCpuIsFinite) {
  const InfinityCase c = InfinityCases().at(GetParam());
  const InfinityFamily family = InfinityFamilies().at(c.family);
  const InfinityRoad& road = family.roads.at(c.road);
  KernelRoad kernels(road.options);
  const FamilyTally tally =
      RunInfinityRows(kernels, family, family.parts, c.part);
  EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
  if (!road.may_refuse) {
    EXPECT_EQ(tally.refused, 0) << absl::StrJoin(tally.refusals, "\n");
  }
  EXPECT_GT(tally.passed, 0) << tally.Summary();
  std::printf("inf_%s on %s, part %d of %d: %s\n", family.family.c_str(),
              road.options.name.c_str(), c.part + 1, family.parts,
              tally.Summary().c_str());
}

// "family_road_partN", the road's name without its punctuation.
std::string InfinityCaseName(const ::testing::TestParamInfo<int>& info) {
  const InfinityCase c = InfinityCases().at(info.param);
  const InfinityFamily family = InfinityFamilies().at(c.family);
  std::string name = family.family + "_";
  for (char ch : family.roads.at(c.road).options.name) {
    if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
  }
  return absl::StrCat(name, "_part", c.part + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, InfinityLongTest,
    ::testing::Range(0, static_cast<int>(InfinityCases().size())),
    InfinityCaseName);

}  // namespace
}  // namespace sorvane::testing
