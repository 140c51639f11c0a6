#include "effects_pipeline/testing/effects_host.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quelvin::testing {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The names in directory `path`, without "." and "..".
std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// A run's directory goes with the files it wrote, and its parent only when
// it made the parent and nothing else was put there: a directory that was
// there before stays, as do files of others.
TEST(ImageDirectoryTest, RemovesOnlyWhatItMade) {
  const std::string parent = ::testing::TempDir() + "/image_directory_camera";
  const std::string foreign = parent + "/foreign.png";
  struct Case {
    const char* what;
    bool parent_before;
    bool foreign_file;  // put there before the run, or during it
  };
  for (const Case& c : std::vector<Case>{
           {"no parent before", false, false},
           {"parent before", true, false},
           {"parent before, with a file of others", true, true},
           {"others write into the parent it made", false, true},
       }) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(Exists(parent));
    if (c.parent_before) {
      ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
      if (c.foreign_file) std::ofstream(foreign) << "x";
    }
    {
      ImageDirectory images(parent, "run");
      ASSERT_FALSE(images.path().empty());
      const std::string written = images.Write("image.png", "bytes");
      EXPECT_EQ(written, images.path() + "/image.png");
      EXPECT_EQ(images.Write("image.png", "again"), written);
      if (!c.parent_before && c.foreign_file) {
        std::ofstream(foreign) << "x";
      }
    }
    const bool parent_stays = c.parent_before || c.foreign_file;
    EXPECT_EQ(Exists(parent), parent_stays);
    if (parent_stays) {
      EXPECT_EQ(Names(parent), c.foreign_file
                                   ? std::vector<std::string>{"foreign.png"}
                                   : std::vector<std::string>{});
    }
    unlink(foreign.c_str());
    rmdir(parent.c_str());
  }
}

}  // namespace
}  // namespace quelvin::testing
