/*
 * Tests the stack and memory-map dumps. Stack tests call through named noinline helpers and look
 * for those names first in the output, switching symbolization with flags that absl::FlagSaver
 * restores. Map tests use FakeProc, which writes a maps file under a temporary root and points
 * procfs_prefix at it, so the dump reads known text.
 */
#include "base/stacktrace.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Declared here so the tests can set them.
ABSL_DECLARE_FLAG(bool, symbolize_stacktrace);
ABSL_DECLARE_FLAG(bool, dump_all_maps_on_failure);
ABSL_DECLARE_FLAG(std::string, procfs_prefix);

namespace base {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Kept out of line so that it has its own frame, whose symbol the test expects on the first line
// after the header.
ABSL_ATTRIBUTE_NOINLINE std::string TraceFromNamedFunction() {
  std::string trace = CurrentStackTrace();
  // Keeps the call from becoming a tail call.
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return trace;
}

TEST(CurrentStackTraceTest, StartsWithHeaderAndNamesTheCaller) {
  const std::string trace = TraceFromNamedFunction();
  EXPECT_THAT(trace, StartsWith("Stack trace:\n    @ "));
  // The first frame is the caller, not CurrentStackTrace itself.
  EXPECT_THAT(trace, ContainsRegex("^Stack trace:\n    @ +0x[0-9a-f]+  "
                                   "[^\n]*TraceFromNamedFunction"));
  EXPECT_EQ(trace.back(), '\n');
}


TEST(StackDumpTest, FrameLineFormats) {
  void* const frames[] = {reinterpret_cast<void*>(0x1234)};
  std::string text;
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  DumpPCAndStackTrace(reinterpret_cast<void*>(0xabc), frames, 1,
                      DebugWriteToString, &text);
  // With symbolization off, each frame is "    @ " plus the pc right-aligned in 18 columns, so
  // 0xabc gets 13 spaces of padding and 0x1234 gets 12.
  EXPECT_EQ(text, "    @              0xabc\n    @             0x1234\n");
  text.clear();
  absl::SetFlag(&FLAGS_symbolize_stacktrace, true);
  DumpPCAndStackTrace(nullptr, frames, 1, DebugWriteToString, &text);
  // A null pc writes no line of its own, and a symbolized pc with no symbol gets "  (unknown)"
  // after the column.
  EXPECT_EQ(text, "    @             0x1234  (unknown)\n");
}

// Noinline so that its frame, not the test body's, is the first one reported with skip_count 0.
__attribute__((noinline)) std::string StackOfThisFunction() {
  std::string text;
  DumpStackTrace(0, DebugWriteToString, &text);
  return text;
}

TEST(StackDumpTest, StackTraceLines) {
  std::string symbolized = StackOfThisFunction();
  std::vector<std::string> lines =
      absl::StrSplit(symbolized, '\n', absl::SkipEmpty());
  ASSERT_FALSE(lines.empty());
  // The caller's own frame comes first; DumpStackTrace itself is skipped.
  EXPECT_THAT(lines[0], HasSubstr("StackOfThisFunction"));
  EXPECT_THAT(symbolized, ::testing::Not(HasSubstr("DumpStackTrace")));

  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  std::ostringstream stream;
  DumpStackTrace(0, DebugWriteToStream, &stream);
  for (absl::string_view line :
       absl::StrSplit(stream.str(), '\n', absl::SkipEmpty())) {
    EXPECT_THAT(std::string(line), MatchesRegex("    @ [ ]*0x[0-9a-f]+"));
    // Unsymbolized lines end at the pc column: 6 characters of "    @ " plus 18 for the padded pc.
    EXPECT_EQ(line.size(), 6u + 18u);
  }
}

// A fake /proc tree holding `maps` for this process.
class FakeProc {
 public:
  // The counter gives each FakeProc in the process its own root, so one fake's cleanup never
  // removes another's files.
  explicit FakeProc(const std::string& maps)
      : root_(std::filesystem::path(testing::TempDir()) /
              absl::StrCat("fakeproc_", getpid(), "_", counter_++)) {
    const std::string pid = std::to_string(getpid());
    auto dir = root_ / "proc" / pid / "task" / pid;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "maps") << maps;
    absl::SetFlag(&FLAGS_procfs_prefix, root_.string());
  }
  // Clears the prefix, so later dumps read the real /proc again.
  ~FakeProc() {
    absl::SetFlag(&FLAGS_procfs_prefix, "");
    std::filesystem::remove_all(root_);
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

TEST(AddressMapTest, ExecutableMappingsWithBuildDirectories) {
  FakeProc proc(
      "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/tool\n"
      "00651000-00652000 rw-p 00051000 08:02 173521 /usr/bin/tool\n"
      "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
      "7f1000000000-7f1000100000 r-xp 00002000 08:02 1 /build/x-opt/bin/liba.so\n"
      "7f2000000000-7f2000100000 r-xp 00000000 08:02 2 /build/x-opt/lib/libb.so\n"
      "7f3000000000-7f3000100000 r-xp 00000000 08:02 3 /b/y-dbg/libc.so\n");
  std::string text;
  DumpAddressMap(DebugWriteToString, &text);
  // By default only r-xp mappings appear. A build= line starts each new build directory, and paths
  // under it are written relative to $build. A nonzero file offset is added, so 00002000 becomes
  // (@2000).
  EXPECT_EQ(text,
            "--- Memory map: ---\n"
            "  00400000-00452000: /usr/bin/tool\n"
            "  build=/build/x-opt\n"
            "  7f1000000000-7f1000100000: $build/bin/liba.so (@2000)\n"
            "  7f2000000000-7f2000100000: $build/lib/libb.so\n"
            "  build=/b/y-dbg\n"
            "  7f3000000000-7f3000100000: $build/libc.so\n");

  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_dump_all_maps_on_failure, true);
  text.clear();
  DumpAddressMap(DebugWriteToString, &text);
  // With dump_all_maps_on_failure set, writable mappings appear too, including the anonymous one
  // with an empty name.
  EXPECT_THAT(text, HasSubstr("  00651000-00652000: /usr/bin/tool (@51000)\n"));
  EXPECT_THAT(text, HasSubstr("  7f0000000000-7f0000021000: \n"));
}

TEST(AddressMapTest, UnreadableMapWritesNothing) {
  FakeProc proc("");
  // Removing the proc tree while the prefix still names the root leaves no maps file to open.
  std::filesystem::remove_all(std::filesystem::path(absl::GetFlag(FLAGS_procfs_prefix)) / "proc");
  std::string text;
  DumpAddressMap(DebugWriteToString, &text);
  EXPECT_EQ(text, "");
}

TEST(AddressMapTest, RealProcessMapNamesThisBinary) {
  std::string text;
  DumpAddressMap(DebugWriteToString, &text);
  EXPECT_THAT(text, HasSubstr("--- Memory map: ---\n"));
  // FakeProc is gone, so the prefix is empty and the real map must list this test binary.
  EXPECT_THAT(text, HasSubstr("base_stacktrace_test"));
}

}  // namespace
}  // namespace base
