#ifndef FRAMEWORK_TOOL_VALIDATE_NAME_H_
#define FRAMEWORK_TOOL_VALIDATE_NAME_H_

#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace orvanta {
namespace tool {

// A (tag, index) pair naming one port.
using TagAndIndex = std::pair<std::string, int>;

// Name: [a-z_][a-z0-9_]*; tag: [A-Z_][A-Z0-9_]*; number: (0|[1-9][0-9]*).
absl::Status ValidateName(absl::string_view name);
absl::Status ValidateTag(absl::string_view tag);
absl::Status ValidateNumber(absl::string_view number);

// Parses "TAG:index:name", "TAG:name" (index 0) or "name" (empty tag,
// index -1). Outputs are untouched on failure.
absl::Status ParseTagIndexName(absl::string_view tag_index_name,
                               std::string* tag, int* index, std::string* name);

// Parses "TAG:index", "TAG" or ":index" (empty tag); "" gives ("", 0).
absl::Status ParseTagIndex(absl::string_view tag_index, std::string* tag,
                           int* index);

// Fatal forms, only for texts that were validated before.
TagAndIndex ParseTagIndex(absl::string_view tag_index);
TagAndIndex ParseTagIndexFromStream(absl::string_view stream);
std::string ParseNameFromStream(absl::string_view stream);

// "VIDEO:2" for (VIDEO, 2); "VIDEO" for index 0; "" for the empty tag.
std::string CatTag(absl::string_view tag, int index);
// "VIDEO:2:frames", "VIDEO:frames" or "frames".
std::string CatStream(const TagAndIndex& tag_index, absl::string_view name);

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_VALIDATE_NAME_H_
