#ifndef SEGMENTATION_CONTENT_H_
#define SEGMENTATION_CONTENT_H_

#include <memory>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "strings/mem_block.h"

namespace kavemi::nubrix {

// The bytes named by `id`: an "embedded:" entry (never copied; an absent
// entry is an error), else the resource of that name through the
// process-wide resource provider, else, when that fails, the file the name
// resolves to.
absl::StatusOr<std::unique_ptr<strings::MemBlock>> GetContentById(
    absl::string_view id);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_CONTENT_H_
