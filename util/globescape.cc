/*
 * Builds the escaped copy in one pass, first reserving the input length, since escaping only adds
 * characters.
 */
#include "util/globescape.h"

namespace util {

std::string GlobEscape(absl::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace util
