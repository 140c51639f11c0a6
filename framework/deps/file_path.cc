/*
 * Forwards path joining unchanged to the ::file library's JoinPath.
 */
#include "framework/deps/file_path.h"

#include "file/path.h"

namespace orvanta {
namespace file {

std::string JoinPath(absl::string_view first, absl::string_view second) {
  return ::file::JoinPath(first, second);
}

}  // namespace file
}  // namespace orvanta
