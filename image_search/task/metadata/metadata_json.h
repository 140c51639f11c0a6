#ifndef IMAGE_SEARCH_TASK_METADATA_METADATA_JSON_H_
#define IMAGE_SEARCH_TASK_METADATA_METADATA_JSON_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace orvanta::model_tools {

// Converts model metadata written as JSON (in the metadata schema's field
// names) into the metadata FlatBuffer ("M001").
absl::StatusOr<std::string> MetadataFromJson(absl::string_view json);

}  // namespace orvanta::model_tools

#endif  // IMAGE_SEARCH_TASK_METADATA_METADATA_JSON_H_
