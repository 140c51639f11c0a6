/*
 * Reads and writes named files inside one directory that must belong to the effective user and be
 * writable by nobody else. Open checks that once and keeps the directory descriptor; later calls
 * validate the name with IsCacheFileName and act relative to that descriptor through openat,
 * renameat or unlinkat. Writes go to a dot-prefixed temporary that is renamed into place, so
 * readers see either the old file or the whole new one. Failures come back as statuses whose code
 * is chosen from errno.
 */
#include "util/robelt/file/base/private_cache_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace orvanta {
namespace file {
namespace {

absl::Status ErrnoStatus(int error, absl::string_view what,
                         absl::string_view path) {
  const std::string message =
      absl::StrCat(what, " ", path, ": ", std::strerror(error));
  // Missing entries map to not found; access refusals and ELOOP, which O_NOFOLLOW gives for a
  // final link, map to permission denied; anything else maps to unavailable.
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return absl::NotFoundError(message);
    case EACCES:
    case EPERM:
    case ELOOP:
      return absl::PermissionDeniedError(message);
    default:
      return absl::UnavailableError(message);
  }
}

absl::Status CheckName(absl::string_view name) {
  if (IsCacheFileName(name)) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("Not a cache file name: \"", name, "\""));
}

bool WriteAll(int fd, absl::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    // EINTR is retried; a zero write or any other failure stops with false, leaving errno for the
    // caller.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    contents.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Distinguishes the temporary files of concurrent writers in one process;
// the process id tells processes apart.
std::atomic<uint64_t> temporary_counter{0};

}  // namespace

bool IsCacheFileName(absl::string_view name) {
  // Rejects empty, over-long and dot-leading names, the last covering ".", ".." and Write's
  // temporaries. With only letters, digits, '_', '-' and '.' allowed, "model-v2.bin" passes but
  // "a/b" fails, so a name never leaves the directory.
  if (name.empty() || name.front() == '.' || name.size() > 200) return false;
  for (const char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_' &&
        c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

void SplitCacheFilePath(absl::string_view path, std::string* directory,
                        std::string* name) {
  const size_t slash = path.rfind('/');
  // "cache/m.bin" gives "cache" and "m.bin", "/m.bin" gives "/", and a path without slash lies in
  // "."; a trailing slash leaves the name empty.
  if (slash == absl::string_view::npos) {
    *directory = ".";
    *name = std::string(path);
  } else {
    *directory = slash == 0 ? "/" : std::string(path.substr(0, slash));
    *name = std::string(path.substr(slash + 1));
  }
}

absl::StatusOr<PrivateCacheDirectory> PrivateCacheDirectory::Open(
    const std::string& path) {
  // O_NOFOLLOW refuses a link standing in for the directory itself.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus(errno, "Cannot open cache directory", path);
  // Wrapping the descriptor before the checks lets each early return close it through the
  // destructor.
  PrivateCacheDirectory directory(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return ErrnoStatus(errno, "Cannot examine cache directory", path);
  }
  // Checked on the open descriptor, so the directory examined is the one every later call uses.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return absl::PermissionDeniedError(absl::StrCat(
        "Cache directory ", path,
        " is not private (it must be owned by this user and writable by "
        "nobody else)"));
  }
  return directory;
}

PrivateCacheDirectory::PrivateCacheDirectory(
    PrivateCacheDirectory&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  // The moved-from object then closes nothing.
  other.fd_ = -1;
}

PrivateCacheDirectory& PrivateCacheDirectory::operator=(
    PrivateCacheDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

PrivateCacheDirectory::~PrivateCacheDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

absl::StatusOr<std::string> PrivateCacheDirectory::Read(
    absl::string_view name) const {
  return ReadAs<std::string>(name);
}

absl::StatusOr<std::vector<uint8_t>> PrivateCacheDirectory::ReadBytes(
    absl::string_view name) const {
  return ReadAs<std::vector<uint8_t>>(name);
}

template <typename Bytes>
absl::StatusOr<Bytes> PrivateCacheDirectory::ReadAs(
    absl::string_view name) const {
  if (absl::Status status = CheckName(name); !status.ok()) return status;
  const std::string name_string(name);
  const std::string shown = absl::StrCat(path_, "/", name);
  // O_NONBLOCK: a planted FIFO must not block the open.
  const int fd = ::openat(fd_, name_string.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoStatus(errno, "Cannot open cache file", shown);
  struct stat st;
  absl::Status status;
  if (::fstat(fd, &st) != 0) {
    status = ErrnoStatus(errno, "Cannot examine cache file", shown);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    status = absl::PermissionDeniedError(absl::StrCat(
        "Cache file ", shown, " is not a regular file of this user"));
  } else if (static_cast<uint64_t>(st.st_size) > kMaxCacheFileBytes) {
    status = absl::ResourceExhaustedError(absl::StrCat(
        "Cache file ", shown, " is larger than ", kMaxCacheFileBytes,
        " bytes"));
  }
  Bytes contents;
  if (status.ok()) {
    // The size read above bounds the read even if the file grows meanwhile.
    contents.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < contents.size()) {
      const ssize_t got =
          ::read(fd, contents.data() + done, contents.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        status = ErrnoStatus(errno, "Cannot read cache file", shown);
        break;
      }
      if (got == 0) break;  // Shrunk meanwhile: keep what is there.
      done += static_cast<size_t>(got);
    }
    // Trims to what was read when the file shrank or a read failed.
    contents.resize(done);
  }
  ::close(fd);
  // On any failure the partial contents are dropped.
  if (!status.ok()) return status;
  return contents;
}

absl::Status PrivateCacheDirectory::Write(absl::string_view name,
                                          absl::string_view contents) const {
  return Write(name, absl::MakeConstSpan(&contents, 1));
}

absl::Status PrivateCacheDirectory::Write(
    absl::string_view name, absl::Span<const absl::string_view> parts) const {
  if (absl::Status status = CheckName(name); !status.ok()) return status;
  const std::string name_string(name);
  // For example ".m.bin.1234.0.tmp": the leading dot keeps temporaries outside IsCacheFileName,
  // and pid plus counter keep each one distinct.
  const std::string temporary =
      absl::StrCat(".", name, ".", ::getpid(), ".",
                   temporary_counter.fetch_add(1, std::memory_order_relaxed),
                   ".tmp");
  // O_EXCL never reuses an existing entry, and 0600 keeps the new file private.
  const int fd =
      ::openat(fd_, temporary.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return ErrnoStatus(errno, "Cannot create cache file",
                       absl::StrCat(path_, "/", temporary));
  }
  bool ok = true;
  for (const absl::string_view part : parts) {
    if (ok) ok = WriteAll(fd, part);
  }
  // errno from a failed write is saved before close can change it.
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // Renaming only after a successful close replaces any old file in one step.
  if (ok && ::renameat(fd_, temporary.c_str(), fd_, name_string.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlinkat(fd_, temporary.c_str(), 0);
    return ErrnoStatus(error, "Cannot write cache file",
                       absl::StrCat(path_, "/", name));
  }
  return absl::OkStatus();
}

absl::Status PrivateCacheDirectory::Remove(absl::string_view name) const {
  if (absl::Status status = CheckName(name); !status.ok()) return status;
  const std::string name_string(name);
  // Without AT_REMOVEDIR, unlinkat refuses directories, so only non-directory entries are removed.
  if (::unlinkat(fd_, name_string.c_str(), 0) != 0) {
    return ErrnoStatus(errno, "Cannot remove cache file",
                       absl::StrCat(path_, "/", name));
  }
  return absl::OkStatus();
}

}  // namespace file
}  // namespace orvanta
