/*
 * Deletes a path by looking up, under the given options, the factory that serves it and handing
 * the delete to that factory.
 */
#include "file/base/filesystem.h"

#include "absl/strings/str_cat.h"
#include "file/base/file_factory.h"

namespace file {

absl::Status Delete(absl::string_view path, const Options& options) {
  FileFactory* factory = nullptr;
  if (!FileFactory::Find(path, &factory, options).ok()) {
    return absl::InternalError(
        absl::StrCat("FileFactory not found for file: ", path));
  }
  return factory->Delete(path, options);
}

}  // namespace file
