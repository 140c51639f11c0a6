/*
 * Tests PrivateCacheDirectory against real files. Each test makes its own ScratchDirectory and
 * plants directories, links, FIFOs, sparse files or a forked writer in it, then checks the status
 * code each call returns. The cases cover which directories Open accepts and which entries Read
 * refuses. They also cover that Write replaces the target through a temporary that does not
 * remain, and that an interrupted write keeps the old content. The last test shows how
 * SplitCacheFilePath divides paths.
 */
#include "util/robelt/file/base/private_cache_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace file {
namespace {

// A fresh directory of mode 0700 under the system's temporary directory,
// removed with everything in it.
class ScratchDirectory {
 public:
  // mkdtemp rewrites the trailing XXXXXX inside the buffer itself and creates the directory with
  // mode 0700, so the edited pattern becomes the kept path.
  ScratchDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "private_cache_XXXXXX")
            .string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~ScratchDirectory() {
    // The error_code overload keeps the destructor from throwing; a directory that cannot be
    // removed is left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string Child(const std::string& name) const {
    return absl::StrCat(path_, "/", name);
  }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(PrivateCacheDirectoryTest, OpensOnlyDirectoriesNobodyElseCanChange) {
  ScratchDirectory scratch;
  // mkdir's mode is reduced by the umask, so chmod afterwards sets the exact bits: 0777 and 0770
  // give others or the group write access, which Open must refuse.
  ASSERT_EQ(::mkdir(scratch.Child("shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(scratch.Child("shared").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(scratch.Child("group").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(scratch.Child("group").c_str(), 0770), 0);
  // 0755 grants group and others only read and search, so this directory still counts as private
  // and must open.
  ASSERT_EQ(::mkdir(scratch.Child("readable").c_str(), 0755), 0);
  // The link points at the private scratch directory itself, yet NotFound is expected because a
  // final link is not followed.
  ASSERT_EQ(::symlink(scratch.path().c_str(), scratch.Child("link").c_str()),
            0);
  WriteFile(scratch.Child("plain"), "x");
  struct Case {
    std::string path;
    absl::StatusCode code;
  };
  for (const Case& c : std::vector<Case>{
           {scratch.path(), absl::StatusCode::kOk},
           {scratch.Child("readable"), absl::StatusCode::kOk},
           {scratch.Child("missing"), absl::StatusCode::kNotFound},
           {scratch.Child("shared"), absl::StatusCode::kPermissionDenied},
           {scratch.Child("group"), absl::StatusCode::kPermissionDenied},
           // Neither a link nor a file is a directory.
           {scratch.Child("link"), absl::StatusCode::kNotFound},
           {scratch.Child("plain"), absl::StatusCode::kNotFound},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PrivateCacheDirectory::Open(c.path).status().code(), c.code);
  }
}

TEST(PrivateCacheDirectoryTest, ReadsOnlyRegularFilesOfThisUser) {
  ScratchDirectory scratch;
  absl::StatusOr<PrivateCacheDirectory> directory =
      PrivateCacheDirectory::Open(scratch.path());
  ASSERT_TRUE(directory.ok()) << directory.status();
  // Three bytes with a NUL in the middle, built with an explicit length, so a read that stopped at
  // the NUL would be caught.
  const std::string bytes("a\0b", 3);
  WriteFile(scratch.Child("good.cache"), bytes);
  WriteFile(scratch.Child("empty.cache"), "");
  ScratchDirectory elsewhere;
  WriteFile(elsewhere.Child("secret"), "secret");
  ASSERT_EQ(::symlink(elsewhere.Child("secret").c_str(),
                      scratch.Child("link.cache").c_str()),
            0);
  ASSERT_EQ(::mkfifo(scratch.Child("fifo.cache").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(scratch.Child("dir.cache").c_str(), 0700), 0);
  // Sparse: one byte past the cap costs no disk space.
  {
    const int fd = ::open(scratch.Child("huge.cache").c_str(),
                          O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // kMaxCacheFileBytes + 1 is (64 << 20) + 1 = 67108865 bytes, the smallest size that must come
    // back as ResourceExhausted.
    ASSERT_EQ(::ftruncate(fd, kMaxCacheFileBytes + 1), 0);
    ::close(fd);
  }

  absl::StatusOr<std::string> read = directory->Read("good.cache");
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, bytes);
  read = directory->Read("empty.cache");
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, "");

  struct Case {
    std::string name;
    absl::StatusCode code;
  };
  // "../good.cache" holds a '/', so it is not one path component, and ".hidden" starts with '.';
  // these and the empty name all fail as InvalidArgument.
  for (const Case& c : std::vector<Case>{
           {"missing.cache", absl::StatusCode::kNotFound},
           {"link.cache", absl::StatusCode::kPermissionDenied},
           {"fifo.cache", absl::StatusCode::kPermissionDenied},
           {"dir.cache", absl::StatusCode::kPermissionDenied},
           {"huge.cache", absl::StatusCode::kResourceExhausted},
           {"../good.cache", absl::StatusCode::kInvalidArgument},
           {".hidden", absl::StatusCode::kInvalidArgument},
           {"", absl::StatusCode::kInvalidArgument},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(directory->Read(c.name).status().code(), c.code);
  }
}

TEST(PrivateCacheDirectoryTest, WriteReplacesTheFileAndLeavesNoTemporary) {
  ScratchDirectory scratch;
  absl::StatusOr<PrivateCacheDirectory> directory =
      PrivateCacheDirectory::Open(scratch.path());
  ASSERT_TRUE(directory.ok()) << directory.status();
  ASSERT_TRUE(directory->Write("a.cache", "first").ok());
  ASSERT_TRUE(directory->Write("a.cache", "second").ok());
  EXPECT_EQ(ReadFile(scratch.Child("a.cache")), "second");
  // Only the target remains, so the temporary the writes went through did not stay in the
  // directory.
  EXPECT_EQ(Entries(scratch.path()), std::vector<std::string>{"a.cache"});
  struct stat st;
  ASSERT_EQ(::stat(scratch.Child("a.cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A planted link is replaced, never written through.
  ScratchDirectory elsewhere;
  WriteFile(elsewhere.Child("target"), "untouched");
  ASSERT_EQ(::symlink(elsewhere.Child("target").c_str(),
                      scratch.Child("b.cache").c_str()),
            0);
  // The write replaces the link entry itself, so the file it pointed to outside stays "untouched"
  // and Read then finds a regular file.
  ASSERT_TRUE(directory->Write("b.cache", "mine").ok());
  EXPECT_EQ(ReadFile(elsewhere.Child("target")), "untouched");
  EXPECT_EQ(*directory->Read("b.cache"), "mine");

  EXPECT_TRUE(directory->Remove("a.cache").ok());
  EXPECT_EQ(directory->Remove("a.cache").code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(directory->Write("../escape", "x").code(),
            absl::StatusCode::kInvalidArgument);
}

// The writer is killed in the middle of writing (the file-size limit raises
// SIGXFSZ): the old file stays whole, and the next write still succeeds.
TEST(PrivateCacheDirectoryTest, InterruptedWriteLeavesTheOldFileWhole) {
  ScratchDirectory scratch;
  absl::StatusOr<PrivateCacheDirectory> directory =
      PrivateCacheDirectory::Open(scratch.path());
  ASSERT_TRUE(directory.ok()) << directory.status();
  const std::string old_contents(1000, 'o');
  ASSERT_TRUE(directory->Write("c.cache", old_contents).ok());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // SIGXFSZ is reset to its default action, which ends the process, and files are capped at 4096
    // bytes. Writing 1 << 20 = 1048576 bytes therefore kills the child once the temporary passes
    // 4096 bytes. _exit is reached only if Write returns, which the parent then reports as not
    // signalled.
    const struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)directory->Write("c.cache", std::string(1 << 20, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // The old 1000 bytes are intact because the child was killed before its temporary could replace
  // the file.
  EXPECT_EQ(ReadFile(scratch.Child("c.cache")), old_contents);

  // The next write must succeed even though the killed child may have left a temporary file in the
  // directory.
  ASSERT_TRUE(directory->Write("c.cache", "new").ok());
  EXPECT_EQ(*directory->Read("c.cache"), "new");
}

TEST(CacheFileNameTest, SplitsPaths) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  // A path without '/' gets "." as its directory, "/c.bin" keeps "/" rather than an empty string,
  // and "a/" ends in the separator, so its name is empty.
  for (const Case& c : std::vector<Case>{{"/a/b/c.bin", "/a/b", "c.bin"},
                                         {"/c.bin", "/", "c.bin"},
                                         {"c.bin", ".", "c.bin"},
                                         {"a/", "a", ""}}) {
    SCOPED_TRACE(c.path);
    std::string directory;
    std::string name;
    SplitCacheFilePath(c.path, &directory, &name);
    EXPECT_EQ(directory, c.directory);
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
}  // namespace file
}  // namespace orvanta
