#ifndef UTIL_ROBELT_FILE_BASE_HELPERS_H_
#define UTIL_ROBELT_FILE_BASE_HELPERS_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "file/base/options.h"

namespace orvanta {
namespace file {

// The whole file at `path` into `output`; `options` are not used. Unknown
// "Failed to open file: <path>" when it cannot be opened, else as below.
absl::Status GetContents(absl::string_view path, std::string* output,
                         const ::file::Options& options);

// The whole file behind the open descriptor `fd`, read from its current
// offset for the size its status gives; the descriptor stays open. Unknown
// "Failed to get file status" or "Failed to read file" (a read that ends
// before that size), internal "Invalid file size".
absl::Status GetContents(int fd, std::string* output);

}  // namespace file
}  // namespace orvanta

#endif  // UTIL_ROBELT_FILE_BASE_HELPERS_H_
