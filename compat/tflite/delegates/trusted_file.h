#ifndef COMPAT_TFLITE_DELEGATES_TRUSTED_FILE_H_
#define COMPAT_TFLITE_DELEGATES_TRUSTED_FILE_H_

#include <string>

#include "absl/status/statusor.h"

namespace tflite::delegates::utils {

// A file opened for reading after checking that only root or the process's
// own user can have written it, so that a path chosen by the host never
// makes us read settings or load code from a shared directory.
class TrustedFile {
 public:
  // Opens `path` when, with links resolved, it is a regular file owned by
  // root or by the effective user, not writable by group or others, whose
  // directory is not writable by group or others. Errors name `path`.
  static absl::StatusOr<TrustedFile> Open(const std::string& path);

  TrustedFile(TrustedFile&& other) noexcept;
  TrustedFile& operator=(TrustedFile&& other) noexcept;
  ~TrustedFile();

  // Valid while this object lives.
  int fd() const { return fd_; }
  // The path with links resolved; the file that was checked.
  const std::string& real_path() const { return real_path_; }

  // The whole contents.
  absl::StatusOr<std::string> ReadAll() const;

 private:
  TrustedFile(int fd, std::string real_path)
      : fd_(fd), real_path_(std::move(real_path)) {}

  int fd_ = -1;
  std::string real_path_;
};

}  // namespace tflite::delegates::utils

#endif  // COMPAT_TFLITE_DELEGATES_TRUSTED_FILE_H_
