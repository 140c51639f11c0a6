#ifndef FILE_PATH_H_
#define FILE_PATH_H_

// Pure helpers over slash-separated path names. They never touch a file
// system, resolve no links and keep no state; "/" is the only separator and
// every other byte is an ordinary name byte. Thread-safe.

#include <string>
#include <utility>

#include "absl/strings/string_view.h"

namespace file {

// Joins two path pieces with exactly one "/" at the junction: an empty piece
// gives the other unchanged, and a slash on both sides is kept once. Only the
// junction is looked at: "a//" + "//b" is "a///b", and a second piece that
// begins with "/" is still appended below the first.
std::string JoinPath(absl::string_view a, absl::string_view b);

// Lexically normalises `path`: collapses slash runs, drops "." components,
// resolves ".." against the preceding component (a leading ".." is dropped in
// an absolute path and kept in a relative one) and removes a trailing slash.
// An empty result becomes ".".
std::string CleanPath(absl::string_view path);

// The bytes after the last "/" of `path` (empty when it ends with one), or
// all of `path` when it has none. A view into `path`.
absl::string_view Basename(absl::string_view path);

// The extension of Basename(path): what follows its last ".", empty when it
// has none. A view into `path`.
absl::string_view Extension(absl::string_view path);

namespace internal {

// Basename(path) split at its last "." into (stem, extension); the dot
// belongs to neither. Without a dot the stem is the whole basename and the
// extension an empty view at its end. Views into `path`.
std::pair<absl::string_view, absl::string_view> SplitBasename(
    absl::string_view path);

}  // namespace internal
}  // namespace file

#endif  // FILE_PATH_H_
