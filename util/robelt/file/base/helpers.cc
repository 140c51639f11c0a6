/*
 * Reads whole files into strings. The path overload opens the file and hands the descriptor to the
 * fd overload, which sizes the output from fstat and fills it.
 */
#include "util/robelt/file/base/helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "absl/strings/str_cat.h"

namespace orvanta {
namespace file {

absl::Status GetContents(absl::string_view path, std::string* output,
                         const ::file::Options& /*options*/) {
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return absl::UnknownError(absl::StrCat("Failed to open file: ", path));
  }
  // The descriptor is closed whatever the read returns.
  absl::Status status = GetContents(fd, output);
  ::close(fd);
  return status;
}

absl::Status GetContents(int fd, std::string* output) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return absl::UnknownError("Failed to get file status");
  }
  if (st.st_size < 0) return absl::InternalError("Invalid file size");
  output->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // An empty file skips the loop and leaves output empty.
  while (done < output->size()) {
    const ssize_t got =
        ::read(fd, output->data() + done, output->size() - done);
    if (got < 0 && errno == EINTR) continue;
    // A read of zero before the stat size is reached fails, as does any error other than EINTR.
    if (got <= 0) return absl::UnknownError("Failed to read file");
    done += static_cast<size_t>(got);
  }
  return absl::OkStatus();
}

}  // namespace file
}  // namespace orvanta
