#ifndef UTIL_GLOBESCAPE_H_
#define UTIL_GLOBESCAPE_H_

#include <string>

#include "absl/strings/string_view.h"

namespace util {

// A glob pattern that matches `text` literally: each of "*", "?", "[" and
// "\" gets a backslash in front. "]" alone has no meaning and stays as it is.
std::string GlobEscape(absl::string_view text);

}  // namespace util

#endif  // UTIL_GLOBESCAPE_H_
