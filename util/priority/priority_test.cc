/*
 * Checks that only the three exact table names resolve, and that case, prefix, trailing-space and
 * empty variants are refused.
 */
#include "util/priority/priority.h"

#include <vector>

#include "gtest/gtest.h"

namespace util {
namespace {

TEST(String2PriorityTest, OnlyExactNamesAreKnown) {
  struct Case {
    const char* name;
    bool known;
    Priority value;
  };
  for (const Case& c : std::vector<Case>{
           {"besteffort", true, 10},
           {"expedited", true, 50},
           {"assured", true, 100},
           {"Assured", false, -1},
           {"assure", false, -1},
           {"assured ", false, -1},
           {"", false, -1},
       }) {
    SCOPED_TRACE(c.name);
    // The -1 sentinel shows that a failed lookup leaves the output untouched.
    Priority priority = -1;
    EXPECT_EQ(String2Priority(c.name, &priority), c.known);
    EXPECT_EQ(priority, c.value);
  }
}

}  // namespace
}  // namespace util
