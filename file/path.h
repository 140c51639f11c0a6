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

// Joins two path pieces with exactly one "/" between them: an empty piece
// gives the other unchanged, a slash on both sides of the junction is kept
// once, and one is inserted when neither side has it. Works on URLs too.
std::string JoinPath(absl::string_view first, absl::string_view second);

}  // namespace file

#endif  // FILE_PATH_H_
