#include "base/stacktrace.h"

#include <string>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ContainsRegex;
using ::testing::StartsWith;

ABSL_ATTRIBUTE_NOINLINE std::string TraceFromNamedFunction() {
  std::string trace = CurrentStackTrace();
  // Keeps the call from becoming a tail call.
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return trace;
}

TEST(CurrentStackTraceTest, StartsWithHeaderAndNamesTheCaller) {
  const std::string trace = TraceFromNamedFunction();
  EXPECT_THAT(trace, StartsWith("Stack trace:\n    @ "));
  // The first frame is the caller, not CurrentStackTrace itself.
  EXPECT_THAT(trace, ContainsRegex("^Stack trace:\n    @ +0x[0-9a-f]+  "
                                   "[^\n]*TraceFromNamedFunction"));
  EXPECT_EQ(trace.back(), '\n');
}

}  // namespace
}  // namespace base
