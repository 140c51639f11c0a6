#ifndef BASE_LOG_CONFIG_H_
#define BASE_LOG_CONFIG_H_

// Configuration of the logging facility, set up entirely at load: the
// logging flags (defaults from TAVORO_* environment variables), the bridge
// from Abseil's internal diagnostics into ordinary log lines, the raw-log
// prefix and abort hooks, and the first-fatal-line hook.

#include <cstddef>

#include "absl/strings/string_view.h"

namespace base_logging {

// A switch nothing reads: no log file is ever written by this library.
void EnableLogToFiles(bool enable);
bool LogToFilesEnabled();

namespace logging_internal {

constexpr std::size_t kFatalMessageSize = 512;
// Text of the first fatal line, prefix included: at most 510 bytes, a
// newline and a NUL.
extern char fatal_message[kFatalMessageSize];

// Fills `fatal_message` from a line's text with prefix and newline.
void RecordFatalMessage(absl::string_view text_with_newline);

}  // namespace logging_internal
}  // namespace base_logging

#endif  // BASE_LOG_CONFIG_H_
