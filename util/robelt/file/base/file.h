#ifndef UTIL_ROBELT_FILE_BASE_FILE_H_
#define UTIL_ROBELT_FILE_BASE_FILE_H_

#include <string>

#include "absl/strings/string_view.h"

namespace orvanta {

class File {
 public:
  // The last component of `path`; a trailing "/" is dropped first, so
  // "a/b/" gives "b". A path without "/" is returned unchanged.
  static std::string Basename(absl::string_view path);

  // Whether `path` names something, a final symbolic link not followed: a
  // dangling link exists.
  static bool Exists(absl::string_view path);
};

}  // namespace orvanta

#endif  // UTIL_ROBELT_FILE_BASE_FILE_H_
