#include "util/globescape.h"

#include <fnmatch.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace util {
namespace {

TEST(GlobEscapeTest, EscapesTheFourMetacharacters) {
  EXPECT_EQ(GlobEscape("a*b?c[d]e\\f"), "a\\*b\\?c\\[d]e\\\\f");
  EXPECT_EQ(GlobEscape(""), "");
  // The pattern matches the literal text and nothing else.
  for (const std::string text : {"a*b?c[d]e\\f", "[x]", "*", "a/b"}) {
    SCOPED_TRACE(text);
    const std::string pattern = GlobEscape(text);
    EXPECT_EQ(fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME), 0);
    EXPECT_NE(fnmatch(pattern.c_str(), "ab", FNM_PATHNAME), 0);
  }
}

}  // namespace
}  // namespace util
