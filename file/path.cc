#include "file/path.h"

#include <cstddef>

#include "absl/strings/str_cat.h"

namespace file {

std::string JoinPath(absl::string_view a, absl::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  const bool a_slash = a.back() == '/';
  const bool b_slash = b.front() == '/';
  if (a_slash && b_slash) return absl::StrCat(a, b.substr(1));
  if (a_slash || b_slash) return absl::StrCat(a, b);
  return absl::StrCat(a, "/", b);
}

// One pass over a copy: the cleaned path is written over the front of the
// copy, which never runs ahead of what has been read.
std::string CleanPath(absl::string_view path) {
  std::string out(path);
  const size_t size = out.size();
  size_t read = 0;
  size_t write = 0;
  const bool absolute = size > 0 && out[0] == '/';
  if (absolute) {
    write = 1;
    while (read < size && out[read] == '/') ++read;
  }
  // Components before it are a root or ".." that a later ".." cannot remove.
  size_t limit = write;
  while (read < size) {
    const size_t start = read;
    while (read < size && out[read] != '/') ++read;
    const size_t length = read - start;
    const bool separated = read < size;
    while (read < size && out[read] == '/') ++read;

    if (length == 1 && out[start] == '.') continue;
    if (length == 2 && out[start] == '.' && out[start + 1] == '.') {
      if (write > limit) {
        // The written part ends in "/": back up to the one before it.
        size_t back = write - 1;
        while (back > limit && out[back - 1] != '/') --back;
        write = back;
        continue;
      }
      if (absolute) continue;  // nothing rises above the root
      out[write++] = '.';
      out[write++] = '.';
      if (separated) out[write++] = '/';
      limit = write;
      continue;
    }
    for (size_t i = 0; i < length; ++i) out[write++] = out[start + i];
    if (separated) out[write++] = '/';
  }
  if (write == 0) return ".";
  if (write > 1 && out[write - 1] == '/') --write;
  out.resize(write);
  return out;
}

absl::string_view Basename(absl::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == absl::string_view::npos ? path : path.substr(slash + 1);
}

absl::string_view Extension(absl::string_view path) {
  return internal::SplitBasename(path).second;
}

namespace internal {

std::pair<absl::string_view, absl::string_view> SplitBasename(
    absl::string_view path) {
  const absl::string_view base = Basename(path);
  const size_t dot = base.rfind('.');
  if (dot == absl::string_view::npos) {
    return {base, base.substr(base.size())};
  }
  return {base.substr(0, dot), base.substr(dot + 1)};
}

}  // namespace internal
}  // namespace file
