#ifndef FILE_PATH_H_
#define FILE_PATH_H_

#include <string>

#include "absl/strings/string_view.h"

namespace file {

// Lexically normalises `path`: collapses slash runs, drops "." components,
// resolves ".." against the preceding component (a leading ".." is dropped
// in an absolute path and kept in a relative one) and removes a trailing
// slash. An empty result becomes ".". Never touches the file system.
std::string CleanPath(absl::string_view path);

}  // namespace file

#endif  // FILE_PATH_H_
