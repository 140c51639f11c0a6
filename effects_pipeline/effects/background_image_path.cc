#include "effects_pipeline/effects/background_image_path.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "effects_pipeline/utils/resource_loader.h"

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

// realpath(3); empty when `path` does not resolve.
std::string Resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(
      realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

absl::Status CheckBackgroundImagePath(absl::string_view path,
                                      absl::string_view allowed_dir,
                                      const FileToc* toc) {
  if (absl::StartsWith(path, kEmbeddedResourceDir)) {
    const absl::string_view name = path.substr(kEmbeddedResourceDir.size());
    if (name.empty() || absl::StrContains(name, '/') ||
        EmbeddedResources(toc, {}).GetTocEntry(path) == nullptr) {
      return NotFound(path);
    }
    return absl::OkStatus();
  }
  std::string dir(allowed_dir);
  if (dir.empty() || dir.back() != '/') dir += '/';
  // The prefix is checked on the text first, so that nothing outside the
  // allowed directory is even looked up.
  if (!absl::StartsWith(path, dir) || absl::StrContains(path, '\0')) {
    return NotAllowed(path, dir);
  }
  const std::string resolved = Resolve(std::string(path));
  if (resolved.empty()) return NotFound(path);
  std::string resolved_dir = Resolve(dir);
  if (resolved_dir.empty()) return NotFound(path);
  if (resolved_dir.back() != '/') resolved_dir += '/';
  if (!absl::StartsWith(resolved, resolved_dir)) {
    return NotAllowed(path, dir);
  }
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) return NotFound(path);
  if (!S_ISREG(st.st_mode)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Background image ", path, " is not a regular file"));
  }
  return absl::OkStatus();
}

}  // namespace quelvin
