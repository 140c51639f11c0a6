#ifndef FRAMEWORK_RESOURCE_UTIL_H_
#define FRAMEWORK_RESOURCE_UTIL_H_

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace orvanta {

using ResourceProviderFn =
    std::function<absl::Status(const std::string& path, std::string* output)>;

// Reads a named resource (model, shader, image) through the process-wide
// provider: the custom one when set, else the file of that name. Thread-safe
// once the provider is set.
absl::Status GetResourceContents(const std::string& path, std::string* output,
                                 bool read_as_binary = true);

// Replaces the provider; an empty function restores the default. Set once,
// before any graph runs: the provider is read without locking.
void SetCustomGlobalResourceProvider(ResourceProviderFn fn);

// The name is used as a file path, unchanged.
absl::StatusOr<std::string> PathToResourceAsFile(const std::string& path);

namespace internal {

// Reads the whole regular file `path` (binary, whatever the flag says).
// `output` may hold part of the file after a failed read.
absl::Status DefaultGetResourceContents(const std::string& path,
                                        std::string* output,
                                        bool read_as_binary);

}  // namespace internal
}  // namespace orvanta

#endif  // FRAMEWORK_RESOURCE_UTIL_H_
