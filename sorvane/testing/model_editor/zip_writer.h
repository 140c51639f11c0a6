#ifndef SORVANE_TESTING_MODEL_EDITOR_ZIP_WRITER_H_
#define SORVANE_TESTING_MODEL_EDITOR_ZIP_WRITER_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"

namespace orvanta::model_tools {

// Appends a zip archive of `files` (name, contents), every member stored
// uncompressed, to `out`. Offsets count from the start of `out`, so the
// archive can follow other bytes (a model) and still be read from the end.
void AppendStoredZip(const std::vector<std::pair<std::string, std::string>>& files,
                     std::string* out);

}  // namespace orvanta::model_tools

#endif  // SORVANE_TESTING_MODEL_EDITOR_ZIP_WRITER_H_
