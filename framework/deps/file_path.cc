#include "framework/deps/file_path.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace orvanta {
namespace file {

std::string JoinPath(absl::string_view first, absl::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  const bool first_slash = absl::EndsWith(first, "/");
  const bool second_slash = absl::StartsWith(second, "/");
  if (first_slash && second_slash) return absl::StrCat(first, second.substr(1));
  if (first_slash || second_slash) return absl::StrCat(first, second);
  return absl::StrCat(first, "/", second);
}

}  // namespace file
}  // namespace orvanta
