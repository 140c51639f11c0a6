/*
 * Decides whether a host-supplied path may serve as the background image. A path under
 * kEmbeddedResourceDir is checked only against the table of contents, by its direct name. Any
 * other path must start with the allowed directory as text. It is then read through
 * ReadFileInside, confined to that directory, and the read's status codes are mapped to messages.
 * Finally the contents are decoded as the graph would decode them. Every failure is returned as
 * InvalidArgument.
 */
#include "effects_pipeline/effects/background_image_path.h"

#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "effect/calculators/image_file_util.h"
#include "effects_pipeline/utils/resource_loader.h"
#include "framework/formats/image_frame.h"

namespace quelvin {
namespace {

absl::Status NotFound(absl::string_view path) {
  return absl::InvalidArgumentError(absl::StrCat("Could not find file ", path));
}

absl::Status NotAllowed(absl::string_view path, absl::string_view allowed_dir) {
  return absl::InvalidArgumentError(
      absl::StrCat("Invald user supplied path ", path,
                   ". Currently image assets must reside in ", allowed_dir));
}

}  // namespace

absl::Status CheckBackgroundImagePath(absl::string_view path,
                                      absl::string_view allowed_dir,
                                      const FileToc* toc) {
  if (absl::StartsWith(path, kEmbeddedResourceDir)) {
    const absl::string_view name = path.substr(kEmbeddedResourceDir.size());
    // An empty name or one containing '/' is refused, so "/tavorodata/" and
    // "/tavorodata/../bg.png" fail.
    if (name.empty() || absl::StrContains(name, '/') ||
        EmbeddedResources(toc, {}).GetTocEntry(path) == nullptr) {
      return NotFound(path);
    }
    return absl::OkStatus();
  }
  std::string dir(allowed_dir);
  // The trailing slash stops a sibling with the same prefix from passing. With "/r/camera", the
  // path "/r/camera_other.png" does not start with "/r/camera/".
  if (dir.empty() || dir.back() != '/') dir += '/';
  // The prefix is checked on the text first, so that nothing outside the
  // allowed directory is even looked up.
  if (!absl::StartsWith(path, dir) || absl::StrContains(path, '\0')) {
    return NotAllowed(path, dir);
  }
  std::string contents;
  const absl::Status read = ReadFileInside(path, {dir}, &contents);
  // kPermissionDenied means the path resolved outside `dir`, and it is reported the same way as a
  // textual mismatch.
  switch (read.code()) {
    case absl::StatusCode::kOk:
      break;
    case absl::StatusCode::kPermissionDenied:
      return NotAllowed(path, dir);
    case absl::StatusCode::kInvalidArgument:
      return absl::InvalidArgumentError(
          absl::StrCat("Background image ", path, " is not a regular file"));
    case absl::StatusCode::kNotFound:
      return NotFound(path);
    // Any other failure keeps the read's own message, such as the size of a file that is too
    // large.
    default:
      return absl::InvalidArgumentError(absl::StrCat(
          "Could not read background image ", path, ": ", read.message()));
  }
  // Decoded as the graph will, so that an image it could not show fails the
  // request instead of the running graph.
  orvanta::ImageFrame frame;
  if (const absl::Status decoded = kavemi::DecodeImageFile(
          contents, /*premultiply_alpha=*/false, /*flip_vertically=*/false,
          &frame, /*alignment_boundary=*/4);
      !decoded.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Could not decode background image ", path, ": ", decoded.message()));
  }
  return absl::OkStatus();
}

}  // namespace quelvin
