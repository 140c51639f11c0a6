/*
 * Checks that the default trace directory is made privately under the TMPDIR seen on the first
 * call and reused afterwards, and that the log_root_dir flag is registered with its default and
 * help text.
 */
#include "framework/profiler/profiler_resource_util.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/status/statusor.h"
#include "gtest/gtest.h"

ABSL_DECLARE_FLAG(std::string, log_root_dir);

namespace orvanta {
namespace {

// One test: the directory is made once per process, under the TMPDIR of
// that moment.
TEST(ProfilerResourceUtilTest, DefaultDirectoryIsPrivateAndMadeOnce) {
  std::string parent = ::testing::TempDir() + "/trace_parent_XXXXXX";
  ASSERT_NE(mkdtemp(parent.data()), nullptr);
  ASSERT_EQ(setenv("TMPDIR", parent.c_str(), 1), 0);
  // Set to show that the default directory does not depend on this flag.
  absl::SetFlag(&FLAGS_log_root_dir, "/somewhere/else");

  absl::StatusOr<std::string> directory = GetDefaultTraceLogDirectory();
  ASSERT_TRUE(directory.ok()) << directory.status();
  EXPECT_EQ(directory->rfind(parent + "/", 0), 0u) << *directory;
  struct stat info;
  ASSERT_EQ(lstat(directory->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());

  // A different TMPDIR after the first call must not change the answer, since the directory is
  // made once per process.
  ASSERT_EQ(setenv("TMPDIR", "/tmp", 1), 0);
  EXPECT_EQ(*GetDefaultTraceLogDirectory(), *directory);
  // The child goes first because rmdir only removes empty directories.
  ASSERT_EQ(rmdir(directory->c_str()), 0);
  ASSERT_EQ(rmdir(parent.c_str()), 0);
}

TEST(ProfilerResourceUtilTest, LogRootDirFlagIsRegistered) {
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag("log_root_dir");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->DefaultValue(), "");
  EXPECT_EQ(flag->Help(),
            "The absolute path to the logging output directory.  If "
            "specified, log_root_dir will be prepended to each specified log "
            "file path.");
}

}  // namespace
}  // namespace orvanta
