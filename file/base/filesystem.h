#ifndef FILE_BASE_FILESYSTEM_H_
#define FILE_BASE_FILESYSTEM_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "file/base/options.pb.h"

namespace file {

// Deletes `path` through its factory, found under `options`. A path no
// factory serves gives INTERNAL.
absl::Status Delete(absl::string_view path, const Options& options);

}  // namespace file

#endif  // FILE_BASE_FILESYSTEM_H_
