// Oracle family rows through the GL delegate: rows the engine takes run on
// the GPU and match the CPU kernels; rows the engine must refuse run on the
// CPU, match too, and are named in the runtime's report.

#include "sorvane/testing/gl_delegate_road.h"

#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace gl_delegate_road_test {

namespace oracle = ::orvanta::engine_oracle;
using ::testing::HasSubstr;

// Every `stride`-th row of every family from `first` on, and every
// must-refuse row; the number of rows checked.
int CheckFamilies(GlDelegateRoad& road, int stride, int first) {
  int checked = 0;
  for (const std::string& family : oracle::Families()) {
    absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable(family);
    if (!cases.ok()) {
      ADD_FAILURE() << family << ": " << cases.status();
      continue;
    }
    for (size_t i = 0; i < cases->size(); ++i) {
      const oracle::Case& c = (*cases)[i];
      if (!c.must_refuse && (static_cast<int>(i) < first ||
                             (static_cast<int>(i) - first) % stride != 0)) {
        continue;
      }
      ++checked;
      const oracle::RowResult r = CheckGlDelegateCase(road, c);
      EXPECT_TRUE(r.passed) << family << ": " << r.ToString();
    }
  }
  return checked;
}

TEST(GlDelegateRoadTest, FamilyRowsMatchTheCpu) {
  GlDelegateRoad road;
  EXPECT_GT(CheckFamilies(road, /*stride=*/13, /*first=*/0), 0);
}

// A partition the GL back end cannot build (state values) stays on the
// CPU, reported, instead of failing the interpreter.
TEST(GlDelegateRoadTest, PartsTheBackEndCannotBuildRunOnTheCpu) {
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("fusion");
  ASSERT_TRUE(cases.ok()) << cases.status();
  GlDelegateRoad road;
  int checked = 0;
  for (const oracle::Case& c : *cases) {
    if (c.name.find("LSTM with layer normalization") == std::string::npos) {
      continue;
    }
    ++checked;
    const oracle::RowResult r = CheckGlDelegateCase(road, c);
    EXPECT_TRUE(r.passed) << r.ToString();
    EXPECT_THAT(absl::StrJoin(road.reports(), "\n"),
                HasSubstr("The GL back end cannot build"));
  }
  EXPECT_GT(checked, 0);
}

}  // namespace gl_delegate_road_test
}  // namespace sorvane::testing
