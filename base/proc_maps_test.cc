/*
 * Tests path building, maps parsing and file reading against a fake /proc tree under the test's
 * temporary directory. FakeProcDir creates root/proc/<pid>/task/<pid> and points procfs_prefix at
 * root, so paths built while it is alive resolve into that tree. Its destructor restores the flag
 * and deletes the tree. ReadAll drains an iterator into owned copies, which it must do because the
 * flags and name pointers the iterator returns are overwritten by the next call.
 */
#include "base/proc_maps.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

ABSL_DECLARE_FLAG(std::string, procfs_prefix);

namespace {

// Points /proc paths of this process at files written by the test.
class FakeProcDir {
 public:
  FakeProcDir()
      : root_(std::filesystem::path(testing::TempDir()) /
              absl::StrCat("procmaps_", getpid())) {
    const std::string pid = std::to_string(getpid());
    dir_ = root_ / "proc" / pid;
    std::filesystem::create_directories(dir_ / "task" / pid);
    // Setting the flag runs its update hook, which installs the prefix that ConstructFilename
    // reads.
    absl::SetFlag(&FLAGS_procfs_prefix, root_.string());
  }
  ~FakeProcDir() {
    // The prefix is cleared before the files are removed, so later tests read the real /proc.
    absl::SetFlag(&FLAGS_procfs_prefix, "");
    std::filesystem::remove_all(root_);
  }
  void WriteMaps(const std::string& text) {
    const std::string pid = std::to_string(getpid());
    // The file goes where the iterator looks for pid 0: <root>/proc/<pid>/task/<pid>/maps.
    std::ofstream(dir_ / "task" / pid / "maps", std::ios::binary) << text;
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path dir_;
};

struct Mapping {
  std::uint64_t start, end, offset, dev;
  std::int64_t inode;
  std::string flags, name;
};

std::vector<Mapping> ReadAll(ProcMapsIterator& it) {
  std::vector<Mapping> result;
  Mapping m;
  char *flags, *name;
  // The flags and name are copied into std::string before push_back, since the next call reuses
  // the iterator's buffer.
  while (it.NextExt(&m.start, &m.end, &flags, &m.offset, &m.inode, &name,
                    &m.dev)) {
    m.flags = flags;
    m.name = name;
    result.push_back(m);
  }
  return result;
}

TEST(ConstructFilenameTest, PrefixAndPid) {
  char buf[256];
  proc_maps_internal::ConstructFilename("/proc/%d/task/%d/maps", 0, buf,
                                        sizeof(buf));
  EXPECT_EQ(std::string(buf),
            absl::StrCat("/proc/", getpid(), "/task/", getpid(), "/maps"));
  // The fake directory is created only after the first check, so that check sees no prefix.
  FakeProcDir fake;
  proc_maps_internal::ConstructFilename("/proc/%d/stat", 42, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), fake.root().string() + "/proc/42/stat");
  // Only /proc paths are redirected.
  proc_maps_internal::ConstructFilename("/tmp/%d", 42, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), "/tmp/42");
}

TEST(ProcMapsIteratorTest, ParsesFieldsAndSkipsMalformedLines) {
  FakeProcDir fake;
  // The input holds a name containing a space, an anonymous mapping whose line ends in a space, a
  // line with six fields, a line of garbage, and a final line with no newline. The last of these
  // relies on the sentinel newline.
  fake.WriteMaps(
      "00400000-00452000 r-xp 00001000 08:02 173521      /usr/bin/a b\n"
      "7f00-7f10 rw-p 00000000 00:00 0 \n"
      "1000-2000 r--p 00000000 08:02\n"  // Six fields: skipped.
      "garbage\n"
      "3000-4000 r--s 00000010 fd:01 99 /last/without/newline");
  ProcMapsIterator it(0);
  ASSERT_TRUE(it.Valid());
  std::vector<Mapping> maps = ReadAll(it);
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[0].start, 0x400000u);
  EXPECT_EQ(maps[0].end, 0x452000u);
  EXPECT_EQ(maps[0].flags, "r-xp");
  EXPECT_EQ(maps[0].offset, 0x1000u);
  EXPECT_EQ(maps[0].dev, makedev(8, 2));
  EXPECT_EQ(maps[0].inode, 173521);
  EXPECT_EQ(maps[0].name, "/usr/bin/a b");
  EXPECT_EQ(maps[1].name, "");  // Anonymous mapping.
  EXPECT_EQ(maps[2].flags, "r--s");
  EXPECT_EQ(maps[2].dev, makedev(0xfd, 1));
  EXPECT_EQ(maps[2].name, "/last/without/newline");
}

// The file is many times the 5120-byte buffer and its lines have lengths
// that straddle every refill boundary differently.
TEST(ProcMapsIteratorTest, LosesNoLineAcrossRefills) {
  FakeProcDir fake;
  std::string text;
  std::vector<std::string> names;
  // Name lengths are 1 + (i*37) % 400. For example, i = 11 gives 8 letters 'l', so line ends fall
  // at many positions relative to each refill.
  for (int i = 0; i < 900; ++i) {
    std::string name = "/lib/" + std::string(1 + (i * 37) % 400, 'a' + i % 26) +
                       "/" + std::to_string(i);
    names.push_back(name);
    absl::StrAppend(&text, absl::Hex(i * 0x1000), "-", absl::Hex(i * 0x1000 + 0x800),
                    " r-xp 00000000 08:02 ", i, " ", name, "\n");
  }
  fake.WriteMaps(text);
  // At least 20 buffer refills happen, since each refill reads at most kBufSize - 1 bytes.
  ASSERT_GT(text.size(), 20 * ProcMapsIterator::Buffer::kBufSize);
  // A caller-provided stack buffer exercises the path where the iterator does not own its buffer.
  ProcMapsIterator::Buffer buffer;
  ProcMapsIterator it(0, &buffer);
  std::vector<Mapping> maps = ReadAll(it);
  ASSERT_EQ(maps.size(), names.size());
  for (std::size_t i = 0; i < maps.size(); ++i) {
    ASSERT_EQ(maps[i].name, names[i]) << i;
    ASSERT_EQ(maps[i].inode, static_cast<std::int64_t>(i));
    ASSERT_EQ(maps[i].start, i * 0x1000);
  }
}

TEST(ProcMapsIteratorTest, MissingFileIsInvalid) {
  FakeProcDir fake;  // No maps file written.
  ProcMapsIterator it(0);
  EXPECT_FALSE(it.Valid());
  // An invalid iterator returns false even with every out parameter null.
  EXPECT_FALSE(it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(ProcMapsIteratorTest, RealMapOfThisProcess) {
  ProcMapsIterator it(0);
  ASSERT_TRUE(it.Valid());
  bool found_self = false;
  for (const Mapping& m : ReadAll(it)) {
    // Expects some mapping of the running test binary, whose file name contains this text.
    if (m.name.find("base_runtime_test") != std::string::npos) found_self = true;
  }
  EXPECT_TRUE(found_self);
}

TEST(ReadProcFileToStringTest, ReadsUpToMaximum) {
  FakeProcDir fake;
  fake.Write("status", "0123456789abcdef");
  // The non-empty starting value checks that output is cleared rather than appended to.
  std::string out = "stale";
  // With a cap of 10, only the first 10 of the file's 16 bytes are read.
  EXPECT_EQ(ReadProcFileToString("/proc/%d/status", 0, 10, &out), 10);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(ReadProcFileToString("/proc/%d/status", 0, 100, &out), 16);
  EXPECT_EQ(out, "0123456789abcdef");
  // A missing file returns -1 and leaves the output empty.
  EXPECT_EQ(ReadProcFileToString("/proc/%d/missing", 0, 10, &out), -1);
  EXPECT_EQ(out, "");
}

}  // namespace
