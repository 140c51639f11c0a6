#include "file/path.h"

#include <string>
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

TEST(JoinPathTest, JoinsWithExactlyOneSlash) {
  struct Case {
    const char* first;
    const char* second;
    const char* joined;
  };
  for (const Case& c : std::vector<Case>{
           {"", "b", "b"},
           {"", "/b", "/b"},
           {"a", "", "a"},
           {"a/", "", "a/"},
           {"", "", ""},
           {"a", "b", "a/b"},
           {"a/", "b", "a/b"},
           {"a", "/b", "a/b"},
           {"a/", "/b", "a/b"},
           {"a//", "/b", "a//b"},
           {"https://host/base", "x.bin", "https://host/base/x.bin"},
       }) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    EXPECT_EQ(JoinPath(c.first, c.second), c.joined);
  }
}

}  // namespace
}  // namespace file
