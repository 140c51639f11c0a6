/*
 * Tests JoinPath's seam handling, and SetContents on binary data, a missing directory and a full
 * device.
 */
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "framework/deps/file_helpers.h"
#include "framework/deps/file_path.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace file {
namespace {

using ::testing::HasSubstr;

TEST(JoinPathTest, LooksOnlyAtTheSeam) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  for (const Case& c : std::vector<Case>{
           {"a/", "/b", "a/b"},
           {"a", "b", "a/b"},
           {"a/", "b", "a/b"},
           {"a", "/b", "a/b"},
           {"a//", "//b", "a///b"},
           {"", "b", "b"},
           {"a", "", "a"},
           {"", "", ""},
       }) {
    // Empty pieces return the other piece unchanged, with no slash added.
    EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  }
}

TEST(SetContentsTest, WritesWholeFileAndReportsFailures) {
  const std::string path = JoinPath(::testing::TempDir(), "set_contents.bin");
  // Five bytes with an embedded NUL, written over a longer file, check both truncation and the
  // binary length.
  const std::string data("a\0b\nc", 5);
  ASSERT_TRUE(SetContents(path, "longer old contents").ok());
  ASSERT_TRUE(SetContents(path, data).ok());
  std::ifstream in(path, std::ios::binary);
  std::string read((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  EXPECT_EQ(read, data);

  const std::string bad = JoinPath(::testing::TempDir(), "no/such/dir/x");
  // fopen fails for the missing directory, giving InvalidArgument with the exact path.
  EXPECT_EQ(SetContents(bad, "x"),
            absl::InvalidArgumentError("Can't open file: " + bad));
  // /dev/full accepts the open and fails the write.
  absl::Status full = SetContents("/dev/full", std::string(1 << 16, 'x'));
  EXPECT_EQ(full.code(), absl::StatusCode::kInternal);
  // Only the message prefix is checked, since the errno text after it depends on the platform.
  EXPECT_THAT(
      full.message(),
      HasSubstr("Error while writing file: /dev/full. Error message: "));
}

}  // namespace
}  // namespace file
}  // namespace orvanta
