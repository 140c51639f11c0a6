#ifndef UTIL_ROBELT_FILE_BASE_PRIVATE_CACHE_FILE_H_
#define UTIL_ROBELT_FILE_BASE_PRIVATE_CACHE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"

namespace orvanta {
namespace file {

// Cache files are data that another run (or another user) may have planted:
// they are trusted only in a directory that nobody else can change, opened
// without following links, and read up to this many bytes.
inline constexpr size_t kMaxCacheFileBytes = size_t{64} << 20;

// A directory of GPU disk-cache files that only this process's user can
// change: owned by the effective user and writable neither by its group nor
// by others. The directory is opened once and every file is reached through
// that handle, so renaming or replacing the path afterwards cannot redirect
// reads or writes. All methods are const and may run concurrently.
class PrivateCacheDirectory {
 public:
  // The directory at `path` (a final symbolic link is not followed).
  // NotFound when it does not exist, PermissionDenied when it is not
  // private; callers then run without that cache.
  static absl::StatusOr<PrivateCacheDirectory> Open(const std::string& path);

  PrivateCacheDirectory(PrivateCacheDirectory&& other) noexcept;
  PrivateCacheDirectory& operator=(PrivateCacheDirectory&& other) noexcept;
  ~PrivateCacheDirectory();

  // The whole content of the file `name`, which must be a regular file owned
  // by this user (a symbolic link is refused) of at most kMaxCacheFileBytes.
  absl::StatusOr<std::string> Read(absl::string_view name) const;
  // The same as bytes, for callers that hand them on as such uncopied.
  absl::StatusOr<std::vector<uint8_t>> ReadBytes(absl::string_view name) const;

  // Replaces the file `name` with `contents`: written to a temporary file of
  // this directory, then renamed over it, so readers see the old or the new
  // content, never a part.
  absl::Status Write(absl::string_view name, absl::string_view contents) const;
  // The same with the file's content given in `parts`, one after the other.
  absl::Status Write(absl::string_view name,
                     absl::Span<const absl::string_view> parts) const;

  // Removes the file `name`; NotFound when there is none.
  absl::Status Remove(absl::string_view name) const;

  const std::string& path() const { return path_; }

 private:
  PrivateCacheDirectory(int fd, std::string path)
      : fd_(fd), path_(std::move(path)) {}

  template <typename Bytes>
  absl::StatusOr<Bytes> ReadAs(absl::string_view name) const;

  int fd_ = -1;
  std::string path_;
};

// A cache file name is one path component of letters, digits, '_', '-' and
// '.', not starting with '.' (temporary files do); cache names put only
// digits in their variable part.
bool IsCacheFileName(absl::string_view name);

// Splits a file path into its directory ("." when it has none) and its name.
void SplitCacheFilePath(absl::string_view path, std::string* directory,
                        std::string* name);

}  // namespace file
}  // namespace orvanta

#endif  // UTIL_ROBELT_FILE_BASE_PRIVATE_CACHE_FILE_H_
