#ifndef EFFECTS_PIPELINE_EFFECTS_BACKGROUND_IMAGE_PATH_H_
#define EFFECTS_PIPELINE_EFFECTS_BACKGROUND_IMAGE_PATH_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "util/embedded/embedded_files.h"

namespace quelvin {

// Whether the host may use `path` as the replacement background. A path under
// "/tavorodata/" must name an entry of `toc` directly (no subdirectory), and
// nothing on disk is consulted for it. Any other path must start with
// `allowed_dir`, and what it resolves to (links and ".." followed) must be a
// regular file still inside `allowed_dir` that decodes as an image; it is
// opened once, without following links, and that descriptor is checked and
// read. So the host cannot make the graph read anything else, and a file the
// graph could not show is refused up front. All failures are
// InvalidArgument.
absl::Status CheckBackgroundImagePath(absl::string_view path,
                                      absl::string_view allowed_dir,
                                      const FileToc* toc);

}  // namespace quelvin

#endif  // EFFECTS_PIPELINE_EFFECTS_BACKGROUND_IMAGE_PATH_H_
