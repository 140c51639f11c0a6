/*
 * Table-driven checks of the path helpers: CleanPath and JoinPath against expected strings, and
 * Basename, Extension and internal::SplitBasename against expected parts and against where each
 * returned view lies in the argument. A last test builds random paths from a fixed seed and
 * requires CleanPath to match reference::ListCleanPath and to leave its own output unchanged. Each
 * loop labels a failing row with its input through SCOPED_TRACE.
 */
#include "file/path.h"

#include <random>
#include <string>
#include <vector>

#include "file/list_clean_path.h"
#include "gtest/gtest.h"

namespace file {
namespace {

// Traced through CleanPath: "a/../../b" writes "a/", backs up to nothing on the first "..", then,
// with nothing left to remove in a relative path, writes "../" and raises the limit, so "b"
// follows to give "../b"; in "/../a" the same ".." is dropped at the root.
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
           // The edge table the name registry relies on.
           {"", "."},
           {".", "."},
           {"./", "."},
           {"..", ".."},
           {"../", ".."},
           {"../..", "../.."},
           {"../../a", "../../a"},
           {".../a", ".../a"},
           {"..a/.b", "..a/.b"},
           {"a/", "a"},
           {"a//b", "a/b"},
           {"a/./b", "a/b"},
           {"a/.", "a"},
           {"a/..", "."},
           {"a/../..", ".."},
           {"a/../../b", "../b"},
           {"a/b/../c", "a/c"},
           {"a/b/../../..", ".."},
           {"../a/..", ".."},
           {"/", "/"},
           {"//", "/"},
           {"///a//b/", "/a/b"},
           {"/.", "/"},
           {"/..", "/"},
           {"/../a", "/a"},
           {"/a/..", "/"},
           {"/a/b/../../..", "/"},
           {"/a/./b/../c/.", "/a/c"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

// Only the junction is normalised: "a//" + "/b" drops just the slash of "/b" to give "a//b", "/" +
// "/b" gives "/b", and "a" + "../b" keeps the ".." as it is.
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
           // The edge table asset lookup relies on.
           {"a", "b", "a/b"},
           {"a/", "b", "a/b"},
           {"a", "/b", "a/b"},
           {"a/", "/b", "a/b"},
           {"a/", "//b", "a//b"},
           {"a//", "b", "a//b"},
           {"", "b", "b"},
           {"a", "", "a"},
           {"", "", ""},
           {"/", "b", "/b"},
           {"/", "/b", "/b"},
           {"a", "../b", "a/../b"},
       }) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    EXPECT_EQ(JoinPath(c.first, c.second), c.joined);
  }
}

// ".." has its last dot at position 1, so its stem is "." and its extension the empty view after
// it; a path ending in "/" has an empty basename, so its stem and extension are empty too.
TEST(SplitBasenameTest, EdgeTableOfViewsIntoTheArgument) {
  struct Case {
    const char* path;
    const char* basename;
    const char* stem;
    const char* extension;
  };
  for (const Case& c : std::vector<Case>{
           {"a/b.c", "b.c", "b", "c"},
           {"a/b", "b", "b", ""},
           {"a/.b", ".b", "", "b"},
           {"a/b.", "b.", "b", ""},
           {"a/b/", "", "", ""},
           {"abc", "abc", "abc", ""},
           {"/", "", "", ""},
           {"/a", "a", "a", ""},
           {"a.b/c", "c", "c", ""},
           {"a/b.tar.gz", "b.tar.gz", "b.tar", "gz"},
           {".", ".", "", ""},
           {"..", "..", ".", ""},
           {"", "", "", ""},
       }) {
    SCOPED_TRACE(c.path);
    const absl::string_view path(c.path);
    const absl::string_view base = Basename(path);
    const auto [stem, extension] = internal::SplitBasename(path);
    EXPECT_EQ(base, c.basename);
    EXPECT_EQ(stem, c.stem);
    EXPECT_EQ(extension, c.extension);
    EXPECT_EQ(Extension(path), c.extension);
    // No copies: every view lies inside the argument, the basename at its
    // end, and an absent extension sits at the end of the basename.
    const char* end = path.data() + path.size();
    EXPECT_EQ(base.data() + base.size(), end);
    EXPECT_GE(stem.data(), path.data());
    EXPECT_LE(stem.data() + stem.size(), end);
    // This holds even for an empty extension, because SplitBasename then returns
    // base.substr(base.size()), a view at the end of the basename, which a default-constructed
    // view would not be.
    EXPECT_EQ(extension.data() + extension.size(), end);
    EXPECT_EQ(Extension(path).data(), extension.data());
  }
}

TEST(CleanPathTest, AgreesWithComponentListAndIsIdempotent) {
  const std::vector<std::string> pieces = {"a", ".", "..", "...", "/", "//",
                                           "///", "b"};
  // The fixed seed makes every run try the same 10000 paths, so a failure reproduces; lengths of 0
  // to 9 pieces include the empty path, and adjacent slash pieces form long slash runs.
  std::mt19937 random(103);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 9);
  for (int i = 0; i < 10000; ++i) {
    std::string path;
    const int n = length(random);
    for (int j = 0; j < n; ++j) path += pieces[pick(random)];
    SCOPED_TRACE(path);
    const std::string cleaned = CleanPath(path);
    // ASSERT_ ends the test at the first mismatch, so the trace names a single failing path.
    ASSERT_EQ(cleaned, reference::ListCleanPath(path));
    ASSERT_EQ(CleanPath(cleaned), cleaned);
  }
}

}  // namespace
}  // namespace file
