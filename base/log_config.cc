/*
 * Sets up logging for a library loaded into a host process. It defines the logging flags, with
 * defaults read once from environment variables, and pushes each flag change into the logging
 * facility's globals through OnUpdate. A listener copies changes made through the facility's own
 * setters back into the flags. Static initializers install the raw-logging filter, prefix and
 * abort hooks, redirect the facility's internal log, and record the text of a fatal message in a
 * fixed buffer. Malformed environment values are logged and replaced by the built-in defaults.
 */
#include "base/log_config.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "absl/base/call_once.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "absl/strings/numbers.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/stacktrace.h"
#include "base/process_state.h"
#include "compat/log/globals.h"
#include "compat/log/log.h"

namespace base_logging {
namespace logging_internal {
// Written only by RecordFatalMessage, which always leaves it NUL-terminated.
char fatal_message[kFatalMessageSize];
}  // namespace logging_internal
}  // namespace base_logging

namespace {

// Set by EnableLogToFiles; the logtostderr callback stores the inverse of the flag here.
std::atomic<bool> log_to_files{false};

// The environment is read once per process. A malformed value must not end
// the host that loads us: it is reported and the built-in default kept.
bool BoolFromEnv(const char* name) {
  const char* val = std::getenv(name);
  if (val == nullptr) return true;
  bool dflt = true;
  std::string err;
  if (!absl::ParseFlag(val, &dflt, &err)) {
    // AtLocation reports the line under the flag library's source location rather than this
    // file's.
    LOG(ERROR).AtLocation("absl/log/flags.cc", 71)
        << "Check absl::ParseFlag(val, &dflt, &err) failed: " << err;
    return true;
  }
  return dflt;
}

bool LogToStderrDefault() {
  // The function-local static makes the environment read happen once.
  static const bool value = BoolFromEnv("TAVORO_LOGTOSTDERR");
  return value;
}

bool AlsoLogToStderrDefault() {
  static const bool value = BoolFromEnv("TAVORO_ALSOLOGTOSTDERR");
  return value;
}

// If either stderr default is set, the threshold is 0 and every severity reaches stderr. Otherwise
// an unset TAVORO_STDERRTHRESHOLD gives 2 (error), and a parsed value such as "1" gives that
// number.
int ComputeStderrThresholdDefault() {
  if (LogToStderrDefault() || AlsoLogToStderrDefault()) return 0;
  const char* env = std::getenv("TAVORO_STDERRTHRESHOLD");
  if (env == nullptr) return 2;
  absl::LogSeverity value;
  std::string err;
  if (!absl::ParseFlag(env, &value, &err)) {
    LOG(ERROR).AtLocation("absl/log/flags.cc", 96)
        << "Check absl::ParseFlag(env, &value, &err) failed: "
        << "Invalid TAVORO_STDERRTHRESHOLD value: " << err;
    return 2;
  }
  return static_cast<int>(value);
}

int StderrThresholdDefault() {
  static const int value = ComputeStderrThresholdDefault();
  return value;
}

// Returns the first non-empty value of TAVORO_LOG_DIR, then TEST_TMPDIR. An empty value is skipped
// like an unset one.
std::string LogDirDefault() {
  for (const char* name : {"TAVORO_LOG_DIR", "TEST_TMPDIR"}) {
    const char* dir = std::getenv(name);
    if (dir != nullptr && dir[0] != '\0') return dir;
  }
  return "";
}

// Installed before any flag so that flag defaults can already log.
struct Tavoro3AbseilInternalLog {
  // Severities below info become info and values past fatal (3) become error. Info through fatal
  // pass through unchanged.
  static void Hook(absl::LogSeverity severity, const char* file, int line,
                   const std::string& message) {
    int s = static_cast<int>(severity);
    if (s < 0) s = static_cast<int>(absl::LogSeverity::kInfo);
    if (s >= 4) s = static_cast<int>(absl::LogSeverity::kError);
    absl::log_internal::LogMessage(file, line,
                                   static_cast<absl::LogSeverity>(s))
        << message;
  }
};

// Runs inside raw logging, possibly in a signal handler: no allocation, no
// lock.
bool Tavoro3LogFilterAndPrefixHook(absl::LogSeverity severity,
                                   const char* file, int line, char** buf,
                                   int* buf_size) {
  // Returning false drops the message. A message below the stderr threshold and no higher than
  // warning is dropped only once the facility is initialised, so earlier messages all print.
  // Anything below MinLogLevel is always dropped.
  const int s = static_cast<int>(severity);
  if (s < static_cast<int>(absl::StderrThreshold()) &&
      s <= static_cast<int>(absl::LogSeverity::kWarning) &&
      absl::log_internal::IsInitialized()) {
    return false;
  }
  if (s < static_cast<int>(absl::MinLogLevel())) return false;
  // Falls back to the Unix epoch when the clock cannot be read.
  absl::Time now = absl::UnixEpoch();
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) == 0) now = absl::TimeFromTimespec(ts);
  // With no room left, the message is kept but no prefix is written.
  if (*buf_size <= 0) return true;
  std::size_t size = static_cast<std::size_t>(*buf_size);
  std::size_t n = absl::log_internal::FormatLogPrefix(
      severity, now, absl::log_internal::CurrentTid(), file, line, *buf, size);
  static constexpr char kRaw[] = "RAW: ";
  // Copies as much of "RAW: " as fits while leaving one byte for the NUL. With 10 bytes and a
  // 6-byte prefix, only "RAW" is copied and the NUL goes at index 9.
  std::size_t raw = std::min(sizeof(kRaw) - 1, size - n - 1);
  std::memcpy(*buf + n, kRaw, raw);
  n += raw;
  (*buf)[n] = '\0';
  *buf += n;
  *buf_size -= static_cast<int>(n);
  return true;
}

[[noreturn]] void Tavoro3AbortHook(const char*, int, const char*, const char*,
                                   const char*) {
  // A skip count of 1 leaves this hook's own frame out. The stack goes straight to stderr through
  // write(2) before the abort.
  base::DumpStackTrace(1, base::DebugWriteToStderr, nullptr);
  std::abort();
}

void InstallTavoro3HooksOnce() {
  static absl::once_flag once;
  // call_once ensures that repeated calls register each hook only once.
  absl::call_once(once, [] {
    absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(
        Tavoro3LogFilterAndPrefixHook);
    absl::raw_logging_internal::RegisterAbortHook(Tavoro3AbortHook);
  });
}

void AbslInternalOnFatalLogMessage(const absl::LogEntry& entry) {
  // Marks the process as dying before copying the fatal text into fatal_message.
  base::SignalThatProcessIsDying();
  base_logging::logging_internal::RecordFatalMessage(
      entry.text_message_with_prefix_and_newline());
}

// Namespace-scope objects in one file initialize in declaration order. Because this is defined
// above the flags, the hooks are installed before the flag defaults are computed.
const bool hooks_installed = [] {
  absl::raw_logging_internal::RegisterInternalLogFunction(
      Tavoro3AbseilInternalLog::Hook);
  InstallTavoro3HooksOnce();
  absl::log_internal::SetFatalMessageHook(AbslInternalOnFatalLogMessage);
  return true;
}();

// Declared here because the flag callbacks above its definition call it, and its body reads those
// flags.
void UpdateStderrThreshold(bool value);

}  // namespace

// Turning this on sends everything to stderr and stops file logging. Turning it off re-enables
// file logging and lets UpdateStderrThreshold decide the threshold.
ABSL_FLAG(bool, logtostderr, LogToStderrDefault(),
          "log messages go to stderr instead of logfiles")
    .OnUpdate([] {
      const bool value = absl::GetFlag(FLAGS_logtostderr);
      UpdateStderrThreshold(value);
      base_logging::EnableLogToFiles(!value);
    });
ABSL_FLAG(bool, alsologtostderr, AlsoLogToStderrDefault(),
          "log messages go to stderr in addition to logfiles")
    .OnUpdate([] { UpdateStderrThreshold(absl::GetFlag(FLAGS_alsologtostderr)); });
ABSL_FLAG(int, stderrthreshold, StderrThresholdDefault(),
          "Log messages at or above this threshold level are copied to stderr.")
    .OnUpdate([] {
      absl::log_internal::RawSetStderrThreshold(
          static_cast<absl::LogSeverityAtLeast>(
              absl::GetFlag(FLAGS_stderrthreshold)));
    });
ABSL_FLAG(int, minloglevel, 0,
          "Messages logged at a lower level than this don't actually get "
          "logged anywhere")
    .OnUpdate([] {
      absl::log_internal::RawSetMinLogLevel(
          static_cast<absl::LogSeverityAtLeast>(absl::GetFlag(FLAGS_minloglevel)));
    });
ABSL_FLAG(int, logbuflevel, 0,
          "Buffer log messages logged at this level or lower (-1 means don't "
          "buffer; 0 means buffer INFO only; ...). Has limited applicability "
          "on non-prod platforms.")
    .OnUpdate([] {
      absl::log_internal::RawSetLogBufferingLevel(
          absl::GetFlag(FLAGS_logbuflevel));
    });
ABSL_FLAG(bool, threaded_logging, true,
          "Move logging to a separate thread so that application threads do "
          "not wait on slow disks; by default only for severities up to "
          "WARNING.");
ABSL_FLAG(std::string, log_backtrace_at, "",
          "Emit a backtrace when logging at file:linenum.")
    .OnUpdate([] {
      const std::string value = absl::GetFlag(FLAGS_log_backtrace_at);
      const std::size_t colon = value.rfind(':');
      int line;
      if (value.empty() || colon == std::string::npos ||
          !absl::SimpleAtoi(absl::string_view(value).substr(colon + 1), &line)) {
        absl::log_internal::ClearLogBacktraceLocation();
        return;
      }
      absl::log_internal::SetLogBacktraceLocation(value.substr(0, colon), line);
    });
ABSL_FLAG(bool, log_prefix, true,
          "Prepend the log prefix to the start of each log line")
    .OnUpdate([] {
      absl::log_internal::RawEnableLogPrefix(absl::GetFlag(FLAGS_log_prefix));
    });
ABSL_FLAG(int, v, 0,
          "Show all VLOG(m) messages for m <= this. Overridable by --vmodule.")
    .OnUpdate([] { absl::SetGlobalVLogLevel(absl::GetFlag(FLAGS_v)); });
ABSL_FLAG(std::string, vmodule, "",
          "Per-module verbosity: comma-separated pairs of a module glob, '=' "
          "and a level. The glob is matched against the source file name "
          "without its extension; one without slashes matches the file name "
          "only. '?' and '*' match any one character or any run of "
          "characters, slashes included. A module's level overrides --v.")
    .OnUpdate([] { absl::UpdateVModule(absl::GetFlag(FLAGS_vmodule)); });
ABSL_FLAG(std::string, log_dir, LogDirDefault(),
          "If specified, logfiles are written into this directory instead of "
          "the default logging directory.");
ABSL_FLAG(std::string, log_link, "",
          "Put additional links to the log files in this directory. Has "
          "limited applicability on non-prod platforms.");

namespace {

// When true, every severity goes to stderr. When false, the threshold stays as it is if the other
// stderr flag is still set. Otherwise anything below fatal becomes error: 0 becomes 2, and 3 stays
// 3.
void UpdateStderrThreshold(bool value) {
  if (value) {
    absl::log_internal::RawSetStderrThreshold(absl::LogSeverityAtLeast::kInfo);
    return;
  }
  if (absl::GetFlag(FLAGS_logtostderr) || absl::GetFlag(FLAGS_alsologtostderr)) {
    return;
  }
  const int t = static_cast<int>(absl::StderrThreshold());
  absl::log_internal::RawSetStderrThreshold(
      t >= 3 ? static_cast<absl::LogSeverityAtLeast>(t)
             : absl::LogSeverityAtLeast::kError);
}

// Keeps the flags in step when someone changes the globals through the
// facility's own setters.
void SyncLoggingFlags() {
  // Each SetFlag also runs that flag's OnUpdate callback, which writes the value just read back
  // into the facility.
  absl::SetFlag(&FLAGS_minloglevel, static_cast<int>(absl::MinLogLevel()));
  absl::SetFlag(&FLAGS_logbuflevel, absl::log_internal::LogBufferingLevel());
  absl::SetFlag(&FLAGS_log_prefix, absl::ShouldPrependLogPrefix());
}

// Registers the listener during static initialization of this file.
const bool listener_installed = [] {
  absl::log_internal::SetLoggingGlobalsListener(SyncLoggingFlags);
  return true;
}();

}  // namespace

namespace base_logging {

void EnableLogToFiles(bool enable) { log_to_files.store(enable); }
bool LogToFilesEnabled() { return log_to_files.load(); }

namespace logging_internal {

void RecordFatalMessage(absl::string_view text_with_newline) {
  // Size with the terminating NUL, minus newline and NUL.
  std::size_t n = text_with_newline.size() + 1;
  // For "F boom\n", size 7, n becomes 6, so "F boom" is copied and the newline is added back.
  // Empty text gives n=0 and stores just "\n".
  n = n < 2 ? 0 : n - 2;
  // The cap leaves room for the newline and the NUL: n stays at most kFatalMessageSize-1 after the
  // append.
  if (n >= kFatalMessageSize - 2) n = kFatalMessageSize - 2;
  std::memcpy(fatal_message, text_with_newline.data(), n);
  // A newline is added when the copy does not already end in one, including when the input was cut
  // short by the cap.
  if (n == 0 || fatal_message[n - 1] != '\n') fatal_message[n++] = '\n';
  fatal_message[n] = '\0';
}

}  // namespace logging_internal
}  // namespace base_logging
