#ifndef EFFECTS_PIPELINE_UTILS_RESOURCE_LOADER_H_
#define EFFECTS_PIPELINE_UTILS_RESOURCE_LOADER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "util/embedded/embedded_files.h"

// The effects-side table (effects_pipeline/CMakeLists.txt).
const FileToc* orvanta_resources_create();

namespace quelvin {

// Paths that name embedded resources; nothing on disk is read for them.
inline constexpr absl::string_view kEmbeddedResourceDir = "/tavorodata/";
// The one directory whose files the effects graphs may read from disk (user
// supplied background images).
inline constexpr absl::string_view kUserResourceDir = "/run/camera/";
// Largest file read from disk: reads run on the host's set-effect thread, and
// a background image is refused by its size before it is decoded.
inline constexpr size_t kMaxResourceFileBytes = size_t{64} << 20;

// Serves resource reads from an embedded file table, deciphering ".obf"
// entries, and otherwise from regular files under `disk_roots`.
// A path names an entry when it lies under kEmbeddedResourceDir or is a
// bare file name, and its basename equals the basename of the entry's name; a path equal to an entry's full name also names it. Any other path,
// whatever its basename, is a disk path. Stateless; safe from any thread.
class EmbeddedResources {
 public:
  // `toc` is borrowed and must outlive this object (tables are constants).
  EmbeddedResources(const FileToc* toc, std::vector<std::string> disk_roots);

  // The contents of `path`.
  absl::Status Load(absl::string_view path, std::string* output) const;
  // The content token of an embedded entry: 32 lowercase hex digits of the
  // stored MD5 for plain entries, the decimal util_hash::CityHash64 of the
  // deciphered bytes for ".obf" entries. Never reads the disk.
  absl::Status Hash(absl::string_view path, std::string* token) const;
  // The entry `path` names, or null.
  const FileToc* GetTocEntry(absl::string_view path) const;

 private:
  absl::Status Decipher(const FileToc& entry, absl::string_view path,
                        std::string* output) const;
  absl::Status LoadFromDisk(absl::string_view path, std::string* output) const;

  const FileToc* toc_;
  std::vector<std::string> disk_roots_;
};

// Reads the regular file that `path` names, which must lie inside one of
// `roots` once its links and ".." are resolved. The resolved path is then
// opened once without following any link (one swapped in meanwhile fails
// the open), checked through that descriptor and read from it: the size it
// had then and one byte more, which tells a file that grew. NotFound: it cannot be resolved or opened;
// PermissionDenied: outside the roots; InvalidArgument: not a regular file;
// ResourceExhausted: larger than kMaxResourceFileBytes; DataLoss: it shrank
// or grew while it was read.
absl::Status ReadFileInside(absl::string_view path,
                            const std::vector<std::string>& roots,
                            std::string* output);

// Opens the absolute `path` read-only one component at a time, following no
// link, not even in its directories; -1 (errno set) otherwise. Does not
// block on a FIFO.
int OpenWithoutLinks(const std::string& path);

// Load and Hash over the effects-side table, with disk reads limited to
// kUserResourceDir. LoadResourceData is the graph runtime's resource
// provider once a pipeline exists.
absl::Status LoadResourceData(absl::string_view path, std::string* output);
absl::Status GetEmbeddedResourceHash(absl::string_view path,
                                     std::string* token);

}  // namespace quelvin

#endif  // EFFECTS_PIPELINE_UTILS_RESOURCE_LOADER_H_
