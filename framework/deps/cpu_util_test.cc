/*
 * Tests core inference against fake frequency files in a per-process temp directory that the flag
 * points at; FlagSaver restores the flag after each test.
 */
#include "framework/deps/cpu_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

// Writes one frequency file per listed core (an empty text means no file)
// and points the flag at them.
class CpuUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           absl::StrCat("cpu_util_", getpid());
    // Removing first clears files left by an earlier run with the same pid.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    absl::SetFlag(&FLAGS_system_cpu_max_freq_file,
                  (dir_ / "cpu$0_max_freq").string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteCores(const std::vector<std::string>& contents) {
    for (size_t core = 0; core < contents.size(); ++core) {
      const auto path = dir_ / absl::StrCat("cpu", core, "_max_freq");
      // Removing before writing makes an empty entry really leave no file for that core, even when
      // an earlier write made one.
      std::filesystem::remove(path);
      if (contents[core].empty()) continue;
      std::ofstream(path) << contents[core];
    }
  }

  absl::FlagSaver flag_saver_;
  std::filesystem::path dir_;
};

TEST_F(CpuUtilTest, NumCPUCoresIsPositive) { EXPECT_GE(NumCPUCores(), 1); }

TEST_F(CpuUtilTest, InfersLowerAndHigherCoresFromMaxFrequencies) {
  // Cases write up to four files, and only cores below NumCPUCores are read, so with fewer online
  // cores some files would be ignored.
  if (NumCPUCores() < 4) GTEST_SKIP() << "needs four online cores";
  struct Case {
    const char* label;
    std::vector<std::string> files;
    std::set<int> lower;
    std::set<int> higher;
  };
  // "fast" and "-4" fail to parse, so only cores 1 and 2 count; a single readable core yields
  // empty sets, like all-equal frequencies.
  for (const Case& c : std::vector<Case>{
           {"two speeds",
            {"1800000\n", "1800000\n", "2400000\n", "2400000\n"},
            {0, 1},
            {2, 3}},
           {"middle core in neither",
            {"1000000\n", "2000000\n", "3000000\n"},
            {0},
            {2}},
           {"all one frequency", {"5\n", "5\n", "5\n", "5\n"}, {}, {}},
           {"missing file skipped", {"1\n", "1\n", "", "5\n"}, {0, 1}, {3}},
           {"one readable core", {"7\n"}, {}, {}},
           {"not a number skipped",
            {"fast\n", "2\n", "3\n", "-4\n"},
            {1},
            {2}},
           {"no line ending", {"2", "9"}, {0}, {1}},
       }) {
    SCOPED_TRACE(c.label);
    // WriteCores only touches as many cores as the case lists, so each case starts from an empty
    // directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    WriteCores(c.files);
    EXPECT_EQ(InferLowerCoreIds(), c.lower);
    EXPECT_EQ(InferHigherCoreIds(), c.higher);
  }
}

TEST_F(CpuUtilTest, PatternWithoutPlaceholderReadsNothing) {
  WriteCores({"1\n", "2\n"});
  // The pattern names an existing file but has no "$0", yet nothing is read.
  absl::SetFlag(&FLAGS_system_cpu_max_freq_file,
                (dir_ / "cpu0_max_freq").string());
  EXPECT_TRUE(InferLowerCoreIds().empty());
  EXPECT_TRUE(InferHigherCoreIds().empty());
}

}  // namespace
}  // namespace orvanta
