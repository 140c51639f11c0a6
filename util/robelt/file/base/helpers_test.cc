/*
 * Tests File::Basename on a table of paths, File::Exists on a real file, a directory and a
 * dangling link, and GetContents on empty and binary files and its error texts; fixture tests each
 * work in a fresh temporary directory.
 */
#include "util/robelt/file/base/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "util/robelt/file/base/file.h"

namespace orvanta {
namespace {

class FileHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char directory[] = "/tmp/file_helpers_test.XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    directory_ = directory;
  }
  void TearDown() override {
    // Removes the directory with everything the test made in it.
    ASSERT_EQ(std::system(("rm -rf " + directory_).c_str()), 0);
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = directory_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
  }

  std::string directory_;
};

TEST(FileTest, BasenameIsTheLastComponent) {
  // "a/b/" loses its trailing slash before the search, giving "b"; "" has no slash and comes back
  // empty.
  const struct {
    const char* path;
    const char* base;
  } cases[] = {
      {"a/b/c.tflite", "c.tflite"}, {"a/b/", "b"},
      {"c.tflite", "c.tflite"},     {"", ""},
      {"/c.ker", "c.ker"},          {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(File::Basename(c.path), c.base) << c.path;
  }
}

TEST_F(FileHelpersTest, ExistsWithoutFollowingAFinalLink) {
  const std::string file = Write("file", "x");
  const std::string dangling = directory_ + "/dangling";
  // The link targets a path never created, so it dangles.
  ASSERT_EQ(::symlink((directory_ + "/nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(File::Exists(file));
  EXPECT_TRUE(File::Exists(directory_));
  // lstat sees the link itself, so it exists while its target does not.
  EXPECT_TRUE(File::Exists(dangling));
  EXPECT_FALSE(File::Exists(directory_ + "/nowhere"));
  EXPECT_FALSE(File::Exists(""));
}

TEST_F(FileHelpersTest, GetContentsReadsWholeFilesEmptyOnesIncluded) {
  // Starts non-empty to show that reading an empty file replaces old contents.
  std::string content = "stale";
  ASSERT_TRUE(
      file::GetContents(Write("empty", ""), &content, ::file::Defaults()).ok());
  EXPECT_EQ(content, "");
  // The embedded NUL shows bytes are copied by size, not as C text.
  const std::string bytes("a\0b\nc", 5);
  ASSERT_TRUE(
      file::GetContents(Write("bytes", bytes), &content, ::file::Defaults())
          .ok());
  EXPECT_EQ(content, bytes);
}

TEST_F(FileHelpersTest, GetContentsErrorTexts) {
  std::string content;
  const std::string missing = directory_ + "/missing";
  absl::Status status =
      file::GetContents(missing, &content, ::file::Defaults());
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(status.message(), "Failed to open file: " + missing);

  // fstat fails on descriptor -1.
  status = file::GetContents(-1, &content);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(status.message(), "Failed to get file status");

  // A file whose reads end before its size: a directory has a size but
  // cannot be read.
  const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Only checked where the file system gives a directory a positive size; a zero size would read
  // nothing and succeed.
  if (st.st_size > 0) {
    status = file::GetContents(fd, &content);
    EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
    EXPECT_EQ(status.message(), "Failed to read file");
  }
  ::close(fd);
}

}  // namespace
}  // namespace orvanta
