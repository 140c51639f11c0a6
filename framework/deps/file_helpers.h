#ifndef FRAMEWORK_DEPS_FILE_HELPERS_H_
#define FRAMEWORK_DEPS_FILE_HELPERS_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace orvanta {
namespace file {

// Replaces the file's contents with `content`, creating it if needed.
absl::Status SetContents(absl::string_view file_name,
                         absl::string_view content);

}  // namespace file
}  // namespace orvanta

#endif  // FRAMEWORK_DEPS_FILE_HELPERS_H_
