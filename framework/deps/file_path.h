#ifndef FRAMEWORK_DEPS_FILE_PATH_H_
#define FRAMEWORK_DEPS_FILE_PATH_H_

#include <string>

#include "absl/strings/string_view.h"

namespace orvanta {
namespace file {

// Joins two path pieces with one "/" at the seam; nothing else is
// normalised ("a//" + "//b" keeps the inner slashes).
std::string JoinPath(absl::string_view first, absl::string_view second);

}  // namespace file
}  // namespace orvanta

#endif  // FRAMEWORK_DEPS_FILE_PATH_H_
