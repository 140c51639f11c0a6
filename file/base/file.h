#ifndef FILE_BASE_FILE_H_
#define FILE_BASE_FILE_H_

// An open file, and the path-level entry points that find a path's factory
// and forward to it with the path's canonical form.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "file/base/file_factory.h"
#include "file/base/filestat.h"
#include "file/base/operation.h"
#include "file/base/options.pb.h"
#include "file/base/setstatoptions.pb.h"

// Options of creating a file. 2147483647 marks `permissions` and
// `attributes` absent; an empty group is no group.
class FileOpenOptions {
 public:
  std::string group;
  std::uint32_t permissions = 2147483647;
  Attr_t attributes = ATTR_DEFAULT;
};

// An open file. Made by a factory and owned by whoever it is handed to;
// one thread at a time.
class File {
 public:
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File();

  // The step that makes a new file usable; a factory runs it before handing
  // the file out.
  virtual absl::Status Open(const file::Options& options) = 0;
  // Reads up to `length` bytes at the current position into `buffer` and
  // advances; 0 at the end.
  virtual absl::StatusOr<std::int64_t> Read(char* buffer,
                                            std::int64_t length) = 0;
  // Further reads fail. The object stays the caller's to delete.
  virtual absl::Status Close(const file::Options& options) = 0;

  const std::string& filename() const { return filename_; }

  // ---- Path-level entry points. Each looks the factory up with the default
  // options and hands it the canonical path.

  // `path` with a local host prefix and remote names of this host removed
  // and runs of "/" and "./" after a "/" reduced to one "/". Parent
  // references are not resolved.
  static std::string CanonicalizeFileName(absl::string_view path);

  static bool ExistsWithOp(absl::string_view path, file::Operation* op);
  static bool DeleteDirWithOp(const char* path, file::Operation* op);
  // A missing factory answers false and logs nothing.
  static bool SetOwner(absl::string_view path, const char* owner);
  static bool SetAttributesWithOp(absl::string_view path, Attr_t attributes,
                                  file::Operation* op);
  static bool SetModeWithOp(absl::string_view path, std::uint32_t mode,
                            file::Operation* op);
  static bool SetGroupWithOp(absl::string_view path, const char* group,
                             file::Operation* op);
  static bool SetStatWithOp(absl::string_view path,
                            const file::SetStatOptions& options,
                            file::Operation* op);
  static bool ExtendedMatchWithOp(absl::string_view pattern,
                                  std::vector<std::string>* matches,
                                  file::MatchType match_type,
                                  file::Operation* op);
  static bool MatchWithOp(absl::string_view pattern,
                          std::vector<std::string>* matches,
                          file::Operation* op);
  // Failures are kept in a local operation: nothing is logged.
  static bool SetMode(absl::string_view path, std::uint32_t mode);
  static bool SetGroup(absl::string_view path, const char* group);

 protected:
  explicit File(absl::string_view filename) : filename_(filename) {}

 private:
  const std::string filename_;
};

#endif  // FILE_BASE_FILE_H_
