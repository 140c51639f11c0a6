#include "file/path.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace file {

std::string CleanPath(absl::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<absl::string_view> parts;
  for (absl::string_view part : absl::StrSplit(path, '/', absl::SkipEmpty())) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        // Nothing left to cancel in a relative path: the ".." is meaningful.
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string joined = absl::StrJoin(parts, "/");
  if (absolute) return "/" + joined;
  return joined.empty() ? "." : joined;
}

std::string JoinPath(absl::string_view first, absl::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  const bool first_slash = first.back() == '/';
  const bool second_slash = second.front() == '/';
  if (first_slash && second_slash) return absl::StrCat(first, second.substr(1));
  if (!first_slash && !second_slash) return absl::StrCat(first, "/", second);
  return absl::StrCat(first, second);
}

}  // namespace file
