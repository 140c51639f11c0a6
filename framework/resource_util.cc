/*
 * Reads resource bytes through a process-wide replaceable provider or, when none is set, by
 * loading a whole regular file from disk. GetResourceContents checks the provider on each call, so
 * a provider set with SetCustomGlobalResourceProvider applies to every later read.
 * PathToResourceAsFile does no lookup at all.
 */
#include "framework/resource_util.h"

#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"

namespace orvanta {
namespace {

ResourceProviderFn& CustomProvider() {
  // Allocated on the heap and never freed, so the function object stays valid even for reads
  // during static destruction; the local static is built once, on first use.
  static ResourceProviderFn* provider = new ResourceProviderFn;
  return *provider;
}

}  // namespace

namespace internal {

absl::Status DefaultGetResourceContents(const std::string& path,
                                        std::string* output,
                                        bool /*read_as_binary*/) {
  CHECK(output);
  // Only a regular file has a size to read up to; a directory or a pipe
  // would make the size unknown (or block the open).
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    return absl::NotFoundError(absl::StrCat("Can not open file: ", path));
  }
  if (!S_ISREG(info.st_mode)) {
    return absl::FailedPreconditionError(
        absl::StrCat("Could not read file: ", path, " (not a regular file)"));
  }
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    return absl::NotFoundError(absl::StrCat("Can not open file: ", path));
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (!file || size < 0) {
    return absl::AbortedError(absl::StrCat("Could not read file: ", path));
  }
  output->resize(static_cast<size_t>(size));
  file.seekg(0, std::ios::beg);
  // The size was measured once; if the file shrinks before this read, fewer bytes arrive, failbit
  // is set, and the call returns Aborted.
  file.read(output->data(), size);
  if (file.fail() || file.bad()) {
    return absl::AbortedError(absl::StrCat("Could not read file: ", path));
  }
  return absl::OkStatus();
}

}  // namespace internal

absl::Status GetResourceContents(const std::string& path, std::string* output,
                                 bool read_as_binary) {
  const ResourceProviderFn& provider = CustomProvider();
  // A custom provider is given only the path and the output; read_as_binary is not passed on.
  if (provider) return provider(path, output);
  return internal::DefaultGetResourceContents(path, output, read_as_binary);
}

void SetCustomGlobalResourceProvider(ResourceProviderFn fn) {
  CustomProvider() = std::move(fn);
}

absl::StatusOr<std::string> PathToResourceAsFile(const std::string& path) {
  return path;
}

}  // namespace orvanta
