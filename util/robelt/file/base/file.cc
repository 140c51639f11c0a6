/*
 * Path helpers for File: Basename works on the string alone, and Exists asks the file system with
 * lstat.
 */
#include "util/robelt/file/base/file.h"

#include <sys/stat.h>

namespace orvanta {

std::string File::Basename(absl::string_view path) {
  const bool trailing_slash = !path.empty() && path.back() == '/';
  const absl::string_view searched =
      trailing_slash ? path.substr(0, path.size() - 1) : path;
  const size_t slash = searched.rfind('/');
  // Also covers "/": stripped to empty it has no slash, so "/" comes back.
  if (slash == absl::string_view::npos) return std::string(path);
  return std::string(searched.substr(slash + 1));
}

bool File::Exists(absl::string_view path) {
  struct stat st;
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

}  // namespace orvanta
