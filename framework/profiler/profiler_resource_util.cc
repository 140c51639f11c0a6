#include "framework/profiler/profiler_resource_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"

// Registered for configurations that name it; nothing here reads it.
ABSL_FLAG(std::string, log_root_dir, "",
          "The absolute path to the logging output directory.  If specified, "
          "log_root_dir will be prepended to each specified log file path.");

namespace orvanta {
namespace {

ABSL_CONST_INIT absl::Mutex directory_mutex(absl::kConstInit);
// Made on first use; never freed.
std::string* directory ABSL_GUARDED_BY(directory_mutex) = nullptr;

}  // namespace

absl::StatusOr<std::string> GetDefaultTraceLogDirectory() {
  absl::MutexLock lock(&directory_mutex);
  if (directory != nullptr) return *directory;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern =
      absl::StrCat(tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp",
                   "/orvanta_trace_XXXXXX");
  // mkdtemp creates the directory with mode 0700 and fails if the name exists.
  if (mkdtemp(pattern.data()) == nullptr) {
    const int error = errno;
    return absl::UnavailableError(
        absl::StrCat("cannot create a trace log directory from \"", pattern,
                     "\": ", std::strerror(error)));
  }
  directory = new std::string(std::move(pattern));
  return *directory;
}

}  // namespace orvanta
