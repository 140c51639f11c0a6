/*
 * Loads the bytes behind an id into a MemBlock, either from data built into the binary or from a
 * resource, with one retry through a resolved file path.
 */
#include "segmentation/content.h"

#include <string>

#include "compat/log/log.h"
#include "util/embedded/embedded_files.h"
#include "framework/resource_util.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

absl::StatusOr<std::unique_ptr<strings::MemBlock>> GetContentById(
    absl::string_view id) {
  using ::research::nubrix::api::EmbeddedFiles;
  if (EmbeddedFiles::IsEmbeddedPath(id)) {
    const EmbeddedFiles::MapValue* content_ptr = EmbeddedFiles::Get(id);
    RET_CHECK(content_ptr) << "Can't find embedded data by id: " << id;
    return std::make_unique<strings::NoCleanupMemBlock>(content_ptr->data,
                                                        content_ptr->size);
  }

  const std::string path(id);
  auto contents = std::make_unique<std::string>();
  const absl::Status status =
      orvanta::GetResourceContents(path, contents.get(), true);
  if (status.ok()) {
    return std::make_unique<strings::StringDataMemBlock>(contents.release());
  }
  LOG(WARNING) << "Trying to resolve path manually as GetResourceContents "
                  "failed: "
               << status.message();
  // The first read's failure is only logged; a failure to resolve the path, or to read the
  // resolved one, is returned.
  ASSIGN_OR_RETURN(const std::string resolved,
                   orvanta::PathToResourceAsFile(path));
  // A fresh string, so nothing the failed read left behind reaches the result.
  contents = std::make_unique<std::string>();
  RETURN_IF_ERROR(orvanta::GetResourceContents(resolved, contents.get(), true));
  return std::make_unique<strings::StringDataMemBlock>(contents.release());
}

}  // namespace kavemi::nubrix
