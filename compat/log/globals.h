#ifndef COMPAT_LOG_GLOBALS_H_
#define COMPAT_LOG_GLOBALS_H_

// Stand-in for absl/log/globals.h plus the internal hooks that the logging
// configuration installs.

#include "absl/base/log_severity.h"
#include <cstddef>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace absl {

absl::LogSeverityAtLeast MinLogLevel();
void SetMinLogLevel(absl::LogSeverityAtLeast severity);

// Stored; it filters stderr output only once logging is marked initialised.
absl::LogSeverityAtLeast StderrThreshold();
void SetStderrThreshold(absl::LogSeverityAtLeast severity);
inline void SetStderrThreshold(absl::LogSeverity severity) {
  SetStderrThreshold(static_cast<absl::LogSeverityAtLeast>(severity));
}

bool ShouldPrependLogPrefix();
void EnableLogPrefix(bool on_off);

// Global VLOG level and per-module overrides (glob over the source file name
// without extension; a pattern with a slash matches the path).
void SetGlobalVLogLevel(int v);
int GlobalVLogLevel();
// Returns the previous level of that exact pattern, or the global level.
int SetVLogLevel(absl::string_view module_pattern, int log_level);
// Replaces all per-module levels with a "pattern=level,..." list.
void UpdateVModule(absl::string_view vmodule);
// Whether VLOG(verbose_level) in `file` would be written.
bool VLogIsOnForFile(absl::string_view file, int verbose_level);

namespace log_internal {

bool IsInitialized();
void SetInitialized();

// Stored but never read by the facility itself.
int LogBufferingLevel();
void SetLogBufferingLevel(int level);
void SetLogBacktraceLocation(absl::string_view file, int line);
void ClearLogBacktraceLocation();
bool ShouldLogBacktraceAt(absl::string_view file, int line);

// Setters that do not call the globals listener: for flag update actions,
// whose flags the listener itself writes.
void RawSetMinLogLevel(absl::LogSeverityAtLeast severity);
void RawSetStderrThreshold(absl::LogSeverityAtLeast severity);
void RawEnableLogPrefix(bool on_off);
void RawSetLogBufferingLevel(int level);

// Stack traces of fatal lines: symbolised or not, and at most this many
// frames (default 64).
void EnableSymbolizeLogStackTrace(bool on_off);
void SetMaxFramesInLogStackTrace(int max_num_frames);

// Called after any of the setters above changes a global.
using LoggingGlobalsListener = void (*)();
void SetLoggingGlobalsListener(LoggingGlobalsListener listener);

}  // namespace log_internal
class LogEntry;
namespace log_internal {
// Called once, for the first fatal line of the process, before sinks see it.
using FatalMessageHook = void (*)(const absl::LogEntry& entry);
void SetFatalMessageHook(FatalMessageHook hook);

// Writes `text` to stderr in one call; async-signal-safe.
void WriteToStderr(absl::string_view text);

// Formats the line prefix into `buf`, returning the bytes written (cut to
// `size`). Used by the raw-log hook, so it allocates nothing and takes no
// lock.
std::size_t FormatLogPrefix(absl::LogSeverity severity, absl::Time time,
                            int tid, absl::string_view file, int line,
                            char* buf, std::size_t size);
// The kernel thread id of the caller, cached per thread.
int CurrentTid();

}  // namespace log_internal
}  // namespace absl

#endif  // COMPAT_LOG_GLOBALS_H_
