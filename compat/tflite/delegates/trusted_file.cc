/*
 * Opens a file by its link-resolved path and keeps it only after checks on its type, owner and
 * mode, and on its directory's mode. It can then read the file whole. `Open` resolves links with
 * `realpath` and opens with `O_NOFOLLOW`. It checks the descriptor with `fstat` and the parent
 * directory with `stat`. The move-only `TrustedFile` owns the descriptor and closes it when
 * destroyed. This includes the copy that `Open` wrapped before a check refused it.
 */
#include "compat/tflite/delegates/trusted_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace tflite::delegates::utils {
namespace {

absl::Status ErrnoError(const std::string& path, const char* what) {
  return absl::FailedPreconditionError(
      absl::StrCat("Cannot ", what, " ", path, ": ", std::strerror(errno)));
}

absl::Status Refuse(const std::string& path, const std::string& reason) {
  return absl::PermissionDeniedError(
      absl::StrCat("Refusing ", path, ": ", reason));
}

// Accepts root or the effective user. With euid 1000, a file owned by uid 0 or 1000 passes and one
// owned by 1001 is refused.
bool OwnerIsTrusted(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == geteuid();
}

// Takes everything before the last slash: "/etc/x/a.json" gives "/etc/x". A file directly under
// root ("/a.json", slash at 0) gives "/", and so does a path with no slash.
std::string Directory(const std::string& real_path) {
  const size_t slash = real_path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return real_path.substr(0, slash);
}

}  // namespace

absl::StatusOr<TrustedFile> TrustedFile::Open(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    return ErrnoError(path, "resolve");
  }
  std::string real_path = resolved;
  // The checks below run on the opened file itself, so that it cannot be
  // swapped between checking and reading.
  const int fd = open(real_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrnoError(path, "open");
  // Wrapped before any check, so every early return below closes the descriptor through the
  // destructor.
  TrustedFile file(fd, std::move(real_path));
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrnoError(path, "stat");
  if (!S_ISREG(st.st_mode)) return Refuse(path, "not a regular file");
  if (!OwnerIsTrusted(st)) {
    return Refuse(path, "owned by neither root nor this process's user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refuse(path, "writable by group or others");
  }
  const std::string directory = Directory(file.real_path_);
  struct stat dir_st;
  if (stat(directory.c_str(), &dir_st) != 0) {
    return ErrnoError(directory, "stat");
  }
  if ((dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refuse(path, absl::StrCat("its directory ", directory,
                                     " is writable by group or others"));
  }
  return file;
}

// The moved-from object gets -1, so its destructor closes nothing and the descriptor is closed
// exactly once.
TrustedFile::TrustedFile(TrustedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      real_path_(std::move(other.real_path_)) {}

TrustedFile& TrustedFile::operator=(TrustedFile&& other) noexcept {
  if (this != &other) {
    // The descriptor this object held is closed before it takes the other's, so self-assignment is
    // excluded by the check above.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    real_path_ = std::move(other.real_path_);
  }
  return *this;
}

TrustedFile::~TrustedFile() {
  if (fd_ >= 0) close(fd_);
}

absl::StatusOr<std::string> TrustedFile::ReadAll() const {
  std::string contents;
  char buffer[4096];
  off_t offset = 0;
  while (true) {
    // `pread` reads at an explicit offset and leaves the descriptor's own file offset alone. EINTR
    // retries at the same offset, and a zero-byte read ends the loop with everything gathered. A
    // 10000-byte file takes reads of 4096, 4096, 1808 and then 0.
    const ssize_t n = pread(fd_, buffer, sizeof(buffer), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(real_path_, "read");
    }
    if (n == 0) return contents;
    contents.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

}  // namespace tflite::delegates::utils
