#ifndef FRAMEWORK_PROFILER_PROFILER_RESOURCE_UTIL_H_
#define FRAMEWORK_PROFILER_PROFILER_RESOURCE_UTIL_H_

#include <string>

#include "absl/status/statusor.h"

namespace orvanta {

// The directory for profile files when the configuration names none: a
// directory of this process's own (mode 0700), made once under $TMPDIR (or
// /tmp), so that no other local user can plant links where profiles are
// written. Thread-safe; every call returns the same directory once one was
// made.
absl::StatusOr<std::string> GetDefaultTraceLogDirectory();

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_PROFILER_RESOURCE_UTIL_H_
