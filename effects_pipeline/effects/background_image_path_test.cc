/*
 * Tests CheckBackgroundImagePath against a temporary tree. The allowed directory root_/camera/
 * holds valid PNGs, a subdirectory, links that stay inside and links that leave, a FIFO, a sparse
 * oversized file and a truncated PNG. Files outside it sit beside it under root_. A table test
 * checks each path against an embedded table of contents and the allowed directory, comparing the
 * status code and a prefix of the message. Separate tests cover an allowed directory given without
 * its trailing slash, and OpenWithoutLinks.
 */
#include "effects_pipeline/effects/background_image_path.h"

#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "effect/calculators/png_for_test.h"
#include "effects_pipeline/utils/resource_loader.h"
#include "gtest/gtest.h"

namespace quelvin {
namespace {

// The table ends with an entry whose name is null.
const FileToc kToc[] = {
    {"bg.png", "png", 3, {}},
    {"quelvin/ml/effects_pipeline/effects/other.png", "png", 3, {}},
    {nullptr, nullptr, 0, {}},
};

class BackgroundImagePathTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/bg_path_XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then names the created directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // root_/camera is the allowed directory; root_/secret.png lies outside.
    allowed_ = root_ + "/camera/";
    ASSERT_EQ(mkdir(allowed_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((allowed_ + "sub").c_str(), 0700), 0);
    // A 2x1 RGB image: six bytes, three for each pixel.
    const std::string png = kavemi::WritePngForTest(
        "bg_path_test.png", 2, 1, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6});
    std::filesystem::copy_file(png, allowed_ + "bg.png");
    std::filesystem::copy_file(png, allowed_ + "sub/bg.png");
    std::filesystem::remove(png);
    // A PNG signature with nothing after it.
    std::ofstream(allowed_ + "broken.png") << "\x89PNG\r\n\x1a\n";
    // Sparse: its size alone refuses it, before a byte is read.
    Touch(allowed_ + "huge.png");
    std::filesystem::resize_file(allowed_ + "huge.png",
                                 kMaxResourceFileBytes + 1);
    Touch(root_ + "/secret.png");
    Touch(root_ + "/camera_other.png");
    // out_link points outside the allowed directory. in_link is relative and stays inside. Through
    // root_link, root_link/secret.png resolves outside.
    ASSERT_EQ(symlink((root_ + "/secret.png").c_str(),
                      (allowed_ + "out_link.png").c_str()),
              0);
    ASSERT_EQ(symlink("sub/bg.png", (allowed_ + "in_link.png").c_str()), 0);
    ASSERT_EQ(symlink(root_.c_str(), (allowed_ + "root_link").c_str()), 0);
    // Not a regular file, so it must be refused as one.
    ASSERT_EQ(mkfifo((allowed_ + "fifo.png").c_str(), 0600), 0);
  }

  void TearDown() override {
    for (const char* name :
         {"camera/out_link.png", "camera/in_link.png", "camera/root_link",
          "camera/fifo.png", "camera/bg.png", "camera/sub/bg.png",
          "camera/broken.png", "camera/huge.png", "secret.png",
          "camera_other.png"}) {
      // Links are unlinked themselves, without touching their targets. Failures are ignored.
      unlink((root_ + "/" + name).c_str());
    }
    // Innermost directories are removed last, since rmdir needs them empty.
    rmdir((allowed_ + "sub").c_str());
    rmdir(allowed_.c_str());
    rmdir(root_.c_str());
  }

  static void Touch(const std::string& path) { std::ofstream(path) << "x"; }

  std::string root_;
  std::string allowed_;
};

TEST_F(BackgroundImagePathTest, AcceptsOnlyEmbeddedEntriesAndFilesInside) {
  const std::string not_allowed = ". Currently image assets must reside in ";
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // Messages are compared as prefixes, because read and decode errors append more text. The
  // huge.png size in the table is kMaxResourceFileBytes + 1.
  for (const Case& c : std::vector<Case>{
           {"/tavorodata/bg.png", ""},
           {"/tavorodata/other.png", ""},
           {"/tavorodata/missing.png",
            "Could not find file /tavorodata/missing.png"},
           {"/tavorodata/", "Could not find file /tavorodata/"},
           // An embedded name must be direct: no subdirectory, no "..".
           {"/tavorodata/x/bg.png", "Could not find file /tavorodata/x/bg.png"},
           {"/tavorodata/../bg.png",
            "Could not find file /tavorodata/../bg.png"},
           {allowed_ + "bg.png", ""},
           {allowed_ + "sub/bg.png", ""},
           {allowed_ + "sub/../bg.png", ""},
           {allowed_ + "in_link.png", ""},
           {allowed_ + "missing.png",
            "Could not find file " + allowed_ + "missing.png"},
           // Links and ".." that leave the directory.
           {allowed_ + "out_link.png", "Invald user supplied path " + allowed_ +
                                           "out_link.png" + not_allowed +
                                           allowed_},
           {allowed_ + "../secret.png", "Invald user supplied path " +
                                            allowed_ + "../secret.png" +
                                            not_allowed + allowed_},
           {allowed_ + "root_link/secret.png",
            "Invald user supplied path " + allowed_ + "root_link/secret.png" +
                not_allowed + allowed_},
           // Outside by its text: refused before anything is looked up,
           // whether or not it exists.
           {root_ + "/secret.png", "Invald user supplied path " + root_ +
                                       "/secret.png" + not_allowed + allowed_},
           {root_ + "/camera_other.png", "Invald user supplied path " + root_ +
                                             "/camera_other.png" + not_allowed +
                                             allowed_},
           {"", "Invald user supplied path " + not_allowed + allowed_},
           // The directory itself is not inside it.
           {allowed_,
            "Invald user supplied path " + allowed_ + not_allowed + allowed_},
           // Not regular files.
           {allowed_ + "sub",
            "Background image " + allowed_ + "sub is not a regular file"},
           {allowed_ + "fifo.png",
            "Background image " + allowed_ + "fifo.png is not a regular file"},
           {allowed_ + "huge.png", "Could not read background image " +
                                       allowed_ + "huge.png: " + allowed_ +
                                       "huge.png is 67108865 bytes"},
           // Present but not an image the graph could show.
           {allowed_ + "broken.png",
            "Could not decode background image " + allowed_ + "broken.png"},
       }) {
    SCOPED_TRACE(c.path);
    const absl::Status status =
        CheckBackgroundImagePath(c.path, allowed_, kToc);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST_F(BackgroundImagePathTest, AllowedDirectoryWithoutTrailingSlash) {
  // The function adds the missing slash, so camera_other.png is still refused.
  const std::string dir = allowed_.substr(0, allowed_.size() - 1);
  EXPECT_TRUE(CheckBackgroundImagePath(allowed_ + "bg.png", dir, kToc).ok());
  // A sibling whose name merely starts with the directory's name.
  EXPECT_EQ(
      CheckBackgroundImagePath(root_ + "/camera_other.png", dir, kToc).code(),
      absl::StatusCode::kInvalidArgument);
}

// The file read is the one the path resolved to: a link in any component
// of the resolved path, as one swapped in after the check would be, is not
// followed.
TEST_F(BackgroundImagePathTest, ResolvedPathOpensWithoutFollowingLinks) {
  // OpenWithoutLinks gives a descriptor for an absolute path with no links. It returns -1 for a
  // link in any component or for a relative path.
  const int direct = OpenWithoutLinks(allowed_ + "sub/bg.png");
  EXPECT_GE(direct, 0);
  if (direct >= 0) close(direct);
  for (const std::string& path :
       {allowed_ + "in_link.png", allowed_ + "root_link/secret.png"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OpenWithoutLinks(path), -1);
  }
  EXPECT_EQ(OpenWithoutLinks("relative/bg.png"), -1);
}

}  // namespace
}  // namespace quelvin
