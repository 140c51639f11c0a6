/*
 * Declares the logging front end: macros that build a temporary LogMessage, collect streamed
 * values in its stream and emit the line when that temporary is destroyed at the end of the full
 * expression. Conditional and rate-limited macros put a guard in front of the message, so a
 * suppressed line never constructs a LogMessage or evaluates its operands. The rate-limit state
 * and the VLOG level cache live in function-local statics, one per macro expansion, so every
 * thread that passes the same call site shares them. Fatal severities use subclasses whose
 * noreturn destructors end the process.
 */
#ifndef COMPAT_LOG_LOG_H_
#define COMPAT_LOG_LOG_H_

// Stand-in for absl/log/log.h: LOG, LOG_IF, LOG_EVERY_N, LOG_FIRST_N,
// LOG_EVERY_N_SEC, VLOG and VLOG_IS_ON.
//
//   LOG(INFO) << "loaded " << n << " models";
//   LOG(LEVEL(severity)).AtLocation(file, line) << text;
//
// Severities: INFO, WARNING, ERROR, FATAL (ends the process after the line
// and a stack trace), QFATAL (ends it without a stack trace), DFATAL (FATAL
// in debug builds, ERROR otherwise), LEVEL(absl::LogSeverity).

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/log_severity.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "compat/log/globals.h"
#include "compat/log/log_entry.h"
#include "compat/log/log_sink.h"

namespace absl {
namespace log_internal {

// Non-copyable because it owns the entry and the stream that the destructor turns into the line;
// the builder methods return *this, so they chain with operator<<.
class LogMessage {
 public:
  LogMessage(const char* file, int line, absl::LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  // Writes the line; a fatal line ends the process here.
  ~LogMessage();

  LogMessage& AtLocation(absl::string_view file, int line);
  LogMessage& WithVerbosity(int verbose_level);
  LogMessage& WithTimestamp(absl::Time timestamp);
  LogMessage& NoPrefix();
  // Appends ": " and the text of the current errno.
  LogMessage& WithPerror();
  LogMessage& ToSinkAlso(absl::LogSink* sink);
  LogMessage& ToSinkOnly(absl::LogSink* sink);

  std::ostream& stream() { return stream_; }

  // Forwards to stream_ and returns the message rather than the stream, so builder methods can
  // still follow a streamed value.
  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  // Needed for std::endl and similar: a function template cannot be deduced through the generic
  // const T& overload, but it can match this pointer type.
  LogMessage& operator<<(std::ostream& (*manip)(std::ostream&)) {
    stream_ << manip;
    return *this;
  }
  LogMessage& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    stream_ << manip;
    return *this;
  }

 protected:
  // Fatal messages call this from their own noreturn destructor.
  [[noreturn]] void FailWithoutStackTrace();
  [[noreturn]] void Fail();
  void Flush();

 private:
  void SendToSinks(const absl::LogEntry& entry);

  absl::LogEntry entry_;
  std::string file_storage_;
  bool perror_ = false;
  int saved_errno_ = 0;
  bool flushed_ = false;
  absl::LogSink* extra_sink_ = nullptr;
  bool extra_sink_only_ = false;
  std::ostringstream stream_;
};

// Picked by LOG(FATAL) and by DFATAL in builds without NDEBUG.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  // For CHECK failures: the line starts with `failure_message`.
  LogMessageFatal(const char* file, int line,
                  absl::string_view failure_message);
  [[noreturn]] ~LogMessageFatal();
};

class LogMessageQuietFatal : public LogMessage {
 public:
  LogMessageQuietFatal(const char* file, int line);
  LogMessageQuietFatal(const char* file, int line,
                       absl::string_view failure_message);
  [[noreturn]] ~LogMessageQuietFatal();
};

// Turns the streamed expression into a void one, so that the conditional
// macros below can place it after `?:`.
struct Voidify {
  // && binds looser than <<, so the whole chain `LogMessage(...) << a << b` is built first and
  // then folded into void, which matches the (void)0 arm of ?:. The const&& qualifier accepts only
  // a temporary Voidify.
  template <typename T>
  void operator&&(const T&) const&& {}
};

// Per-call-site VLOG level cache, invalidated when verbosity settings change.
class VLogSite {
 public:
  explicit constexpr VLogSite(const char* file) : file_(file) {}
  // A call refreshes the cached level only when it is still kUninitialized or when generation_ no
  // longer matches CurrentGeneration(); otherwise it is one atomic load and a compare. Example:
  // cached 1 gives true for level 1 and false for level 2.
  bool IsEnabled(int level) {
    int cached = cached_.load(std::memory_order_acquire);
    if (ABSL_PREDICT_FALSE(cached == kUninitialized ||
                           generation_.load(std::memory_order_relaxed) !=
                               CurrentGeneration())) {
      cached = Refresh();
    }
    return level <= cached;
  }

 private:
  // Used only as the marker for a level that was never computed, so the first call always
  // refreshes.
  static constexpr int kUninitialized = INT32_MIN;
  static std::uint32_t CurrentGeneration();
  int Refresh();

  const char* file_;
  std::atomic<int> cached_{kUninitialized};
  std::atomic<std::uint32_t> generation_{0};
};

// Each expansion of ORV_LOG_INTERNAL_STATEFUL declares its own static instance, so counts are per
// call site; the atomic counter is shared by every thread that reaches that site.
class LogEveryNState {
 public:
  bool ShouldLog(int n);
  std::uint32_t counter() const { return counter_.load(); }

 private:
  std::atomic<std::uint32_t> counter_{0};
};

class LogFirstNState {
 public:
  bool ShouldLog(int n);

 private:
  std::atomic<std::uint32_t> counter_{0};
};

class LogEveryNSecState {
 public:
  bool ShouldLog(double seconds);

 private:
  std::atomic<std::int64_t> next_log_time_cycles_{0};
};

}  // namespace log_internal
}  // namespace absl

#define ORV_LOG_INTERNAL_INFO \
  ::absl::log_internal::LogMessage(__FILE__, __LINE__, ::absl::LogSeverity::kInfo)
#define ORV_LOG_INTERNAL_WARNING                       \
  ::absl::log_internal::LogMessage(__FILE__, __LINE__, \
                                   ::absl::LogSeverity::kWarning)
#define ORV_LOG_INTERNAL_ERROR \
  ::absl::log_internal::LogMessage(__FILE__, __LINE__, ::absl::LogSeverity::kError)
#define ORV_LOG_INTERNAL_FATAL \
  ::absl::log_internal::LogMessageFatal(__FILE__, __LINE__)
#define ORV_LOG_INTERNAL_QFATAL \
  ::absl::log_internal::LogMessageQuietFatal(__FILE__, __LINE__)
#ifdef NDEBUG
// Without NDEBUG a DFATAL line ends the process; with it the line is only logged as ERROR.
#define ORV_LOG_INTERNAL_DFATAL ORV_LOG_INTERNAL_ERROR
#else
#define ORV_LOG_INTERNAL_DFATAL ORV_LOG_INTERNAL_FATAL
#endif
// Casts any integer to a severity, so LOG(LEVEL(x)) can carry a severity chosen at run time.
#define ORV_LOG_INTERNAL_LEVEL(severity)               \
  ::absl::log_internal::LogMessage(__FILE__, __LINE__, \
                                   static_cast<::absl::LogSeverity>(severity))

// `switch` makes a dangling `else` after the macro bind to the caller's `if`.
#define ORV_LOG_INTERNAL_CONDITION(condition) \
  switch (0)                                  \
  case 0:                                     \
  default:                                    \
    !(condition) ? (void)0 : ::absl::log_internal::Voidify() &&

// The if-with-initializer declares the per-site static state. Because of the short-circuit,
// ShouldLog runs only when the condition holds, so LOG_IF_EVERY_N counts only the passes where the
// condition was true. The empty then-branch and the else arm let a following LogMessage chain run
// only when logging is chosen.
#define ORV_LOG_INTERNAL_STATEFUL(condition, state_type, arg)          \
  switch (0)                                                           \
  case 0:                                                              \
  default:                                                             \
    if (static ::absl::log_internal::state_type orv_log_state;         \
        !(condition) || !orv_log_state.ShouldLog(arg)) {               \
    } else                                                             \
      ::absl::log_internal::Voidify() &&

// Token pasting turns LOG(INFO) into ORV_LOG_INTERNAL_INFO and LOG(LEVEL(s)) into
// ORV_LOG_INTERNAL_LEVEL(s), so any name without a matching ORV_LOG_INTERNAL_ macro fails to
// compile.
#define LOG(severity) ORV_LOG_INTERNAL_CONDITION(true) ORV_LOG_INTERNAL_##severity
#define LOG_IF(severity, condition) \
  ORV_LOG_INTERNAL_CONDITION(condition) ORV_LOG_INTERNAL_##severity
#define LOG_EVERY_N(severity, n) \
  ORV_LOG_INTERNAL_STATEFUL(true, LogEveryNState, n) ORV_LOG_INTERNAL_##severity
#define LOG_FIRST_N(severity, n) \
  ORV_LOG_INTERNAL_STATEFUL(true, LogFirstNState, n) ORV_LOG_INTERNAL_##severity
#define LOG_EVERY_N_SEC(severity, seconds)                      \
  ORV_LOG_INTERNAL_STATEFUL(true, LogEveryNSecState, seconds) \
  ORV_LOG_INTERNAL_##severity
#define LOG_IF_EVERY_N(severity, condition, n) \
  ORV_LOG_INTERNAL_STATEFUL(condition, LogEveryNState, n) ORV_LOG_INTERNAL_##severity

// Each expansion creates its own lambda type and so its own static VLogSite, which makes the cache
// per call site; __FILE__ is passed so the site can be matched against module patterns.
#define VLOG_IS_ON(verbose_level)                                          \
  ([](int orv_level) {                                                     \
    static ::absl::log_internal::VLogSite orv_vlog_site(__FILE__);         \
    return orv_vlog_site.IsEnabled(orv_level);                             \
  }(verbose_level))

// The for loop evaluates verbose_level once and runs its body at most once. When VLOG_IS_ON is
// false the body is skipped, so no LogMessage is built and no streamed operand is evaluated.
#define VLOG(verbose_level)                                                \
  for (int orv_vlog_level = (verbose_level), orv_vlog_once = 1;            \
       orv_vlog_once && VLOG_IS_ON(orv_vlog_level); orv_vlog_once = 0)     \
  ORV_LOG_INTERNAL_CONDITION(true)                                          \
  ::absl::log_internal::LogMessage(__FILE__, __LINE__,                     \
                                   ::absl::LogSeverity::kInfo)             \
      .WithVerbosity(orv_vlog_level)

#endif  // COMPAT_LOG_LOG_H_
