/*
 * Writes a whole file in binary mode with stdio. A failed open becomes InvalidArgument, and a
 * failed write or close becomes Internal with the errno text.
 */
#include "framework/deps/file_helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "absl/strings/str_cat.h"

namespace orvanta {
namespace file {

absl::Status SetContents(absl::string_view file_name,
                         absl::string_view content) {
  const std::string path(file_name);
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat("Can't open file: ", path));
  }
  int error = 0;
  if (!content.empty() &&
      std::fwrite(content.data(), 1, content.size(), fp) != content.size()) {
    error = errno;
  }
  // The close always runs; the errno of the first failure, from the write or else from the close,
  // is reported.
  if (std::fclose(fp) != 0 && error == 0) error = errno;
  if (error != 0) {
    return absl::InternalError(
        absl::StrCat("Error while writing file: ", path,
                     ". Error message: ", std::strerror(error)));
  }
  return absl::OkStatus();
}

}  // namespace file
}  // namespace orvanta
