#include "file/path.h"

#include <vector>

#include "gtest/gtest.h"

namespace file {
namespace {

TEST(CleanPathTest, NormalisesLexically) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"", "."},
           {".", "."},
           {"/", "/"},
           {"//", "/"},
           {"./a/b.cc", "a/b.cc"},
           {"a//b///c/", "a/b/c"},
           {"/a/./b/../c", "/a/c"},
           {"a/..", "."},
           {"/..", "/"},
           {"/../a", "/a"},
           {"../a", "../a"},
           {"a/../../b", "../b"},
           {"../../x/..", "../.."},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

}  // namespace
}  // namespace file
