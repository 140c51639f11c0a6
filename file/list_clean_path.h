#ifndef FILE_LIST_CLEAN_PATH_H_
#define FILE_LIST_CLEAN_PATH_H_

// The component-list cleaner that file::CleanPath replaced, kept as the
// reference its tests and benchmark compare against.

#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace file {
namespace reference {

inline std::string ListCleanPath(absl::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<absl::string_view> parts;
  for (absl::string_view part : absl::StrSplit(path, '/', absl::SkipEmpty())) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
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

}  // namespace reference
}  // namespace file

#endif  // FILE_LIST_CLEAN_PATH_H_
