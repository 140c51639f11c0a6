/*
 * Implements the logging, verbosity and check-failure runtime that the log and check headers
 * declare. Process-wide settings live in atomics. VLOG levels, per-module overrides and the
 * backtrace location share one mutex-guarded state, and each verbosity change bumps a generation
 * counter that VLogSite reads. A LogMessage collects its stream text, and on Flush it builds the
 * prefixed line, calls the fatal hook for the first fatal line only, and hands the entry to stderr
 * and the registered sinks. Fatal messages then print a stack trace and abort, or exit quietly.
 * The rate-limit states and the check value printers are also defined here.
 */
#include "compat/log/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/base/thread_annotations.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "compat/log/log_sink_registry.h"

namespace absl {
namespace {

// Severity numbers follow absl::LogSeverity. Level 0 (info) lets every line through by default,
// and from initialisation on only lines of severity 2 (error) and up reach stderr.
std::atomic<int> min_log_level{0};
std::atomic<int> stderr_threshold{2};
std::atomic<bool> log_prefix{true};
std::atomic<bool> initialized{false};
std::atomic<int> buffering_level{0};
std::atomic<log_internal::LoggingGlobalsListener> globals_listener{nullptr};
std::atomic<log_internal::FatalMessageHook> fatal_hook{nullptr};
std::atomic<bool> symbolize_stack_trace{true};
std::atomic<int> max_stack_frames{64};

void NotifyGlobalsChanged() {
  if (auto listener = globals_listener.load()) listener();
}

// Verbosity: a global level and ordered (pattern, level) overrides.
struct VModuleInfo {
  std::string pattern;
  // Decides whether the pattern is matched against the whole path stem or only its base name.
  bool has_slash;
  int level;
};
struct VerbosityState {
  absl::Mutex mu;
  int global ABSL_GUARDED_BY(mu) = 0;
  std::vector<VModuleInfo> modules ABSL_GUARDED_BY(mu);
  std::string backtrace_file ABSL_GUARDED_BY(mu);
  int backtrace_line ABSL_GUARDED_BY(mu) = -1;
};
VerbosityState& Verbosity() {
  // Allocated once and never destroyed, so logging from static destructors still finds it.
  static auto* state = new VerbosityState;
  return *state;
}
// VLogSite::Refresh records the generation, so a site can tell later that its cached level is
// stale.
std::atomic<std::uint32_t> vlog_generation{1};

// Glob match where '*' and '?' also match '/'.
bool GlobMatch(absl::string_view pattern, absl::string_view text) {
  // Backtracks on one star only. star_p and star_t remember the last '*' and where its match
  // began, and a mismatch retries with that star swallowing one more character. For "a*c" on
  // "abbc": 'a' matches, the star is parked, both 'b's fail against 'c' and move star_t to 2 and
  // then 3, and 'c' matches. Trailing stars are consumed before the final test.
  std::size_t p = 0, t = 0, star_p = absl::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_t = t;
    } else if (star_p != absl::string_view::npos) {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

absl::string_view Basename(absl::string_view path) {
  // Both separators count, so backslash paths also yield their last component.
  std::size_t pos = path.find_last_of("/\\");
  return pos == absl::string_view::npos ? path : path.substr(pos + 1);
}

int VLogLevelForFile(absl::string_view file) ABSL_EXCLUSIVE_LOCKS_REQUIRED(
    Verbosity().mu) {
  VerbosityState& state = Verbosity();
  // Module name: the path without its extension (and "-inl" suffix).
  absl::string_view stem = file;
  std::size_t dot = stem.rfind('.');
  // A dot is stripped only when it lies in the last path component and is not that component's
  // first character; with no slash, npos + 1 wraps to 0. "foo/bar-inl.h" gives stem "foo/bar" and
  // base "bar", while "dir/.hidden" is kept whole.
  if (dot != absl::string_view::npos && dot > stem.find_last_of('/') + 1) {
    stem = stem.substr(0, dot);
  }
  if (absl::EndsWith(stem, "-inl")) stem.remove_suffix(4);
  absl::string_view base = Basename(stem);
  // The first matching override wins, so list order is priority. With no match, the global level
  // applies.
  for (const VModuleInfo& info : state.modules) {
    if (GlobMatch(info.pattern, info.has_slash ? stem : base)) {
      return info.level;
    }
  }
  return state.global;
}

class SinkRegistry {
 public:
  void Add(LogSink* sink) {
    bool duplicate;
    {
      absl::MutexLock lock(&mu_);
      duplicate = std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end();
      if (!duplicate) sinks_.push_back(sink);
    }
    // Outside the lock: the fatal line itself goes through the sinks.
    CHECK(!duplicate) << "Duplicate log sinks are not supported";
  }
  void Remove(LogSink* sink) {
    absl::MutexLock lock(&mu_);
    auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    // Removing a sink that is not registered does nothing.
    if (it != sinks_.end()) sinks_.erase(it);
  }
  // Sinks are called under the reader lock, which is what lets Remove()
  // promise that no Send() is still running when it returns.
  void Send(const LogEntry& entry, LogSink* extra, bool extra_only) {
    // The extra sink from ToSinkAlso or ToSinkOnly is called before, and outside, the registry
    // lock. extra_only skips the registered sinks entirely.
    if (extra != nullptr) extra->Send(entry);
    if (extra_only) return;
    absl::ReaderMutexLock lock(&mu_);
    for (LogSink* sink : sinks_) sink->Send(entry);
  }
  void Flush() {
    absl::ReaderMutexLock lock(&mu_);
    for (LogSink* sink : sinks_) sink->Flush();
  }

 private:
  absl::Mutex mu_;
  std::vector<LogSink*> sinks_ ABSL_GUARDED_BY(mu_);
};
SinkRegistry& Sinks() {
  static auto* registry = new SinkRegistry;
  return *registry;
}

// Set while this thread runs sinks; a line logged meanwhile (a sink that
// logs, or a sink registration from a sink) must not re-enter them.
thread_local bool thread_is_logging = false;

// Makes the fatal hook run for the first fatal line only, even when several threads fail at once.
std::atomic<bool> fatal_seen{false};

void WriteStackTrace() {
  log_internal::WriteToStderr("*** Check failure stack trace: ***\n");
  // The buffer has at least one slot even if the maximum was set to zero or below. The skip count
  // of 2 leaves out the innermost frames.
  std::vector<void*> frames(std::max(1, max_stack_frames.load()));
  int depth = absl::GetStackTrace(frames.data(),
                                  static_cast<int>(frames.size()), 2);
  const bool symbolize = symbolize_stack_trace.load();
  char line[1024];
  for (int i = 0; i < depth; ++i) {
    char symbol[512];
    const char* name = "(unknown)";
    if (symbolize && absl::Symbolize(frames[i], symbol, sizeof(symbol))) {
      name = symbol;
    }
    // snprintf returns the untruncated length, so the write below is clipped to what fits in line,
    // not counting its terminator.
    int n = symbolize ? std::snprintf(line, sizeof(line), "    @ %p  %s\n",
                                      frames[i], name)
                      : std::snprintf(line, sizeof(line), "    @ %p\n",
                                      frames[i]);
    if (n > 0) {
      log_internal::WriteToStderr(absl::string_view(
          line, std::min<std::size_t>(n, sizeof(line) - 1)));
    }
  }
}

}  // namespace

absl::LogSeverityAtLeast MinLogLevel() {
  return static_cast<absl::LogSeverityAtLeast>(min_log_level.load());
}
// Public setters notify the globals listener; the Raw variants further down only store the value.
void SetMinLogLevel(absl::LogSeverityAtLeast severity) {
  min_log_level.store(static_cast<int>(severity));
  NotifyGlobalsChanged();
}
absl::LogSeverityAtLeast StderrThreshold() {
  return static_cast<absl::LogSeverityAtLeast>(stderr_threshold.load());
}
void SetStderrThreshold(absl::LogSeverityAtLeast severity) {
  stderr_threshold.store(static_cast<int>(severity));
  NotifyGlobalsChanged();
}
bool ShouldPrependLogPrefix() { return log_prefix.load(); }
void EnableLogPrefix(bool on_off) {
  log_prefix.store(on_off);
  NotifyGlobalsChanged();
}

// The level changes under the lock before the generation is bumped, so any site refreshing after
// the bump sees the new level.
void SetGlobalVLogLevel(int v) {
  {
    absl::MutexLock lock(&Verbosity().mu);
    Verbosity().global = v;
  }
  vlog_generation.fetch_add(1);
  NotifyGlobalsChanged();
}
int GlobalVLogLevel() {
  absl::MutexLock lock(&Verbosity().mu);
  return Verbosity().global;
}
int SetVLogLevel(absl::string_view module_pattern, int log_level) {
  int previous;
  {
    absl::MutexLock lock(&Verbosity().mu);
    VerbosityState& state = Verbosity();
    // An existing pattern keeps its place and returns its old level. A new one returns the global
    // level and goes to the front, ahead of every older override.
    previous = state.global;
    auto it = std::find_if(
        state.modules.begin(), state.modules.end(),
        [&](const VModuleInfo& m) { return m.pattern == module_pattern; });
    if (it != state.modules.end()) {
      previous = it->level;
      it->level = log_level;
    } else {
      state.modules.insert(
          state.modules.begin(),
          VModuleInfo{std::string(module_pattern),
                      module_pattern.find('/') != absl::string_view::npos,
                      log_level});
    }
  }
  vlog_generation.fetch_add(1);
  return previous;
}
void UpdateVModule(absl::string_view vmodule) {
  std::vector<VModuleInfo> modules;
  for (absl::string_view item :
       absl::StrSplit(vmodule, ',', absl::SkipEmpty())) {
    std::size_t eq = item.rfind('=');
    int level;
    if (eq == absl::string_view::npos ||
        !absl::SimpleAtoi(item.substr(eq + 1), &level)) {
      continue;
    }
    absl::string_view pattern = item.substr(0, eq);
    modules.push_back(VModuleInfo{std::string(pattern),
                                  pattern.find('/') != absl::string_view::npos,
                                  level});
  }
  {
    absl::MutexLock lock(&Verbosity().mu);
    // The whole list is replaced at once, so overrides added earlier by SetVLogLevel are dropped.
    Verbosity().modules = std::move(modules);
  }
  vlog_generation.fetch_add(1);
}
bool VLogIsOnForFile(absl::string_view file, int verbose_level) {
  absl::MutexLock lock(&Verbosity().mu);
  return verbose_level <= VLogLevelForFile(file);
}

void AddLogSink(LogSink* sink) { Sinks().Add(sink); }
void RemoveLogSink(LogSink* sink) { Sinks().Remove(sink); }
void FlushLogSinks() { Sinks().Flush(); }

namespace log_internal {

bool IsInitialized() { return initialized.load(); }
void SetInitialized() { initialized.store(true); }
int LogBufferingLevel() { return buffering_level.load(); }
void SetLogBufferingLevel(int level) {
  buffering_level.store(level);
  NotifyGlobalsChanged();
}
void SetLogBacktraceLocation(absl::string_view file, int line) {
  absl::MutexLock lock(&Verbosity().mu);
  Verbosity().backtrace_file = std::string(file);
  Verbosity().backtrace_line = line;
}
void ClearLogBacktraceLocation() {
  absl::MutexLock lock(&Verbosity().mu);
  Verbosity().backtrace_file.clear();
  Verbosity().backtrace_line = -1;
}
bool ShouldLogBacktraceAt(absl::string_view file, int line) {
  absl::MutexLock lock(&Verbosity().mu);
  // Both the line and the exact file string must match. After a clear, the line is -1 and the file
  // is empty.
  return Verbosity().backtrace_line == line &&
         Verbosity().backtrace_file == file;
}
void RawSetMinLogLevel(absl::LogSeverityAtLeast severity) {
  min_log_level.store(static_cast<int>(severity));
}
void RawSetStderrThreshold(absl::LogSeverityAtLeast severity) {
  stderr_threshold.store(static_cast<int>(severity));
}
void RawEnableLogPrefix(bool on_off) { log_prefix.store(on_off); }
void RawSetLogBufferingLevel(int level) { buffering_level.store(level); }
void EnableSymbolizeLogStackTrace(bool on_off) {
  symbolize_stack_trace.store(on_off);
}
void SetMaxFramesInLogStackTrace(int max_num_frames) {
  max_stack_frames.store(max_num_frames);
}
void SetLoggingGlobalsListener(LoggingGlobalsListener listener) {
  globals_listener.store(listener);
}
void SetFatalMessageHook(FatalMessageHook hook) { fatal_hook.store(hook); }

void WriteToStderr(absl::string_view text) {
  // Loops over partial writes and retries on EINTR; any other error drops the rest of the text.
  // Only write() is used, so this can run in a signal handler.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int CurrentTid() {
  // The syscall runs once per thread, on that thread's first call.
  static thread_local int tid = static_cast<int>(::syscall(SYS_gettid));
  return tid;
}

std::size_t FormatLogPrefix(absl::LogSeverity severity, absl::Time time,
                            int tid, absl::string_view file, int line,
                            char* buf, std::size_t size) {
  static constexpr char kLetters[] = "IWEF";
  int s = static_cast<int>(severity);
  // Severities 0 to 3 map to I, W, E and F; any other value prints U.
  char letter = (s >= 0 && s <= 3) ? kLetters[s] : 'U';
  std::int64_t micros = absl::ToUnixMicros(time);
  std::int64_t secs = micros / 1000000;
  std::int64_t frac = micros % 1000000;
  // Truncating division leaves a negative fraction before the epoch. -1500000 us gives -1 s and
  // -500000, which is normalized to -2 s and 500000.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  absl::string_view base = Basename(file);
  int n = std::snprintf(buf, size, "%c0000 00:00:%02lld.%06lld %7d %.*s", letter,
                        static_cast<long long>(secs),
                        static_cast<long long>(frac), tid,
                        static_cast<int>(base.size()), base.data());
  if (n < 0) return 0;
  // written is clipped to the bytes actually in buf, keeping room for the terminator. The ":line]
  // " tail is added only when at least 14 bytes remain, and it is clipped the same way.
  std::size_t written = std::min<std::size_t>(n, size > 0 ? size - 1 : 0);
  // The line number goes in only when it fits with room to spare.
  if (size - written >= 14) {
    int m = std::snprintf(buf + written, size - written, ":%d] ", line);
    if (m > 0) written += std::min<std::size_t>(m, size - written - 1);
  }
  return written;
}

std::uint32_t VLogSite::CurrentGeneration() { return vlog_generation.load(); }

int VLogSite::Refresh() {
  // The generation is read before the level. If a change races with this refresh, the older
  // generation is stored, which forces another refresh later.
  std::uint32_t generation = vlog_generation.load();
  int level;
  {
    absl::MutexLock lock(&Verbosity().mu);
    level = VLogLevelForFile(file_);
  }
  cached_.store(level, std::memory_order_release);
  generation_.store(generation, std::memory_order_relaxed);
  return level;
}

bool LogEveryNState::ShouldLog(int n) {
  // The counter advances on every call, and a line is logged on calls 0, n, 2n and so on. With n =
  // 3 the 1st, 4th and 7th calls log, and n <= 0 never logs.
  std::uint32_t c = counter_.fetch_add(1, std::memory_order_relaxed);
  return n > 0 && c % static_cast<std::uint32_t>(n) == 0;
}

bool LogFirstNState::ShouldLog(int n) {
  std::uint32_t c = counter_.load(std::memory_order_relaxed);
  // The exchange only increments while the counter is below n, so the counter stops at n and
  // exactly n calls return true across all threads. A failed exchange reloads c and retries.
  while (n > 0 && c < static_cast<std::uint32_t>(n)) {
    if (counter_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool LogEveryNSecState::ShouldLog(double seconds) {
  const std::int64_t now = absl::base_internal::CycleClock::Now();
  const double freq = absl::base_internal::CycleClock::Frequency();
  std::int64_t next = next_log_time_cycles_.load(std::memory_order_relaxed);
  // Only the thread whose exchange moves the deadline to now plus seconds' worth of cycles logs.
  // The others then see the later deadline and return false.
  do {
    if (now < next) return false;
  } while (!next_log_time_cycles_.compare_exchange_weak(
      next, now + static_cast<std::int64_t>(seconds * freq),
      std::memory_order_relaxed));
  return true;
}

LogMessage::LogMessage(const char* file, int line, absl::LogSeverity severity) {
  // errno is saved first, before streaming operands or formatting can change it, so WithPerror
  // reports the caller's value.
  saved_errno_ = errno;
  entry_.full_filename_ = file;
  entry_.base_filename_ = Basename(file);
  entry_.line_ = line;
  entry_.severity_ = severity;
  entry_.timestamp_ = absl::Now();
  entry_.tid_ = CurrentTid();
  entry_.prefix_ = ShouldPrependLogPrefix();
}

LogMessage::~LogMessage() {
  // Flush is idempotent through flushed_, so a derived destructor that has already flushed does
  // not send the line twice.
  Flush();
  if (entry_.severity_ == absl::LogSeverity::kFatal) Fail();
}

LogMessage& LogMessage::AtLocation(absl::string_view file, int line) {
  // The file is copied into the message, because the view passed in need not outlive it.
  file_storage_ = std::string(file);
  entry_.full_filename_ = file_storage_;
  entry_.base_filename_ = Basename(file_storage_);
  entry_.line_ = line;
  return *this;
}
LogMessage& LogMessage::WithVerbosity(int verbose_level) {
  // A negative level means the entry has no verbosity level.
  entry_.verbose_level_ =
      verbose_level < 0 ? LogEntry::kNoVerbosityLevel : verbose_level;
  return *this;
}
LogMessage& LogMessage::WithTimestamp(absl::Time timestamp) {
  entry_.timestamp_ = timestamp;
  return *this;
}
LogMessage& LogMessage::NoPrefix() {
  entry_.prefix_ = false;
  return *this;
}
LogMessage& LogMessage::WithPerror() {
  perror_ = true;
  return *this;
}
LogMessage& LogMessage::ToSinkAlso(LogSink* sink) {
  extra_sink_ = sink;
  extra_sink_only_ = false;
  return *this;
}
LogMessage& LogMessage::ToSinkOnly(LogSink* sink) {
  extra_sink_ = sink;
  extra_sink_only_ = true;
  return *this;
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  int severity = static_cast<int>(entry_.severity_);
  // A clamped severity below the minimum is dropped; fatal lines never are.
  if (severity < min_log_level.load() &&
      entry_.severity_ != absl::LogSeverity::kFatal) {
    return;
  }
  if (perror_) {
    // For example, with glibc, errno 2 appends ": No such file or directory [2]".
    stream_ << ": " << std::strerror(saved_errno_) << " [" << saved_errno_
            << "]";
  }
  std::string message = std::move(stream_).str();
  char prefix[512];
  std::size_t prefix_len = 0;
  if (entry_.prefix_) {
    prefix_len = FormatLogPrefix(entry_.severity_, entry_.timestamp_,
                                 entry_.tid_, entry_.full_filename_,
                                 entry_.line_, prefix, sizeof(prefix));
  }
  // text_ holds the prefix, the message and a newline; prefix_len_ records how much of it is
  // prefix.
  entry_.text_.reserve(prefix_len + message.size() + 1);
  entry_.text_.assign(prefix, prefix_len);
  entry_.text_.append(message);
  entry_.text_.push_back('\n');
  entry_.prefix_len_ = prefix_len;

  if (entry_.severity_ == absl::LogSeverity::kFatal &&
      !fatal_seen.exchange(true)) {
    // The hook sees the finished entry before stderr or any sink does.
    if (auto hook = fatal_hook.load()) hook(entry_);
  }
  SendToSinks(entry_);
}

void LogMessage::SendToSinks(const LogEntry& entry) {
  // Before initialisation every line reaches stderr; afterwards only lines at or above the
  // threshold do. With the default of 2, a warning is skipped and an error is written. ToSinkOnly
  // suppresses stderr either way.
  const bool to_stderr =
      !extra_sink_only_ &&
      (!initialized.load() ||
       static_cast<int>(entry.log_severity()) >= stderr_threshold.load());
  if (thread_is_logging) {
    // A sink logged: straight to stderr, never back into the sinks.
    WriteToStderr(entry.text_message_with_prefix_and_newline());
    return;
  }
  if (to_stderr) WriteToStderr(entry.text_message_with_prefix_and_newline());
  // The flag brackets only the sink calls, so a line logged from inside a sink takes the stderr
  // path above.
  thread_is_logging = true;
  Sinks().Send(entry, extra_sink_, extra_sink_only_);
  thread_is_logging = false;
}

void LogMessage::Fail() {
  // The stack trace is written, then the sinks are flushed, and abort() ends the process.
  WriteStackTrace();
  Sinks().Flush();
  std::abort();
}

void LogMessage::FailWithoutStackTrace() {
  Sinks().Flush();
  // _Exit skips atexit handlers and static destructors.
  std::_Exit(1);
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, absl::LogSeverity::kFatal) {}
LogMessageFatal::LogMessageFatal(const char* file, int line,
                                 absl::string_view failure_message)
    : LogMessage(file, line, absl::LogSeverity::kFatal) {
  // The check's failure text opens the message, and streamed operands follow it.
  stream() << failure_message;
}
LogMessageFatal::~LogMessageFatal() {
  // Fail aborts here, so the base destructor is never reached.
  Flush();
  Fail();
}

LogMessageQuietFatal::LogMessageQuietFatal(const char* file, int line)
    : LogMessage(file, line, absl::LogSeverity::kFatal) {}
LogMessageQuietFatal::LogMessageQuietFatal(const char* file, int line,
                                           absl::string_view failure_message)
    : LogMessage(file, line, absl::LogSeverity::kFatal) {
  stream() << failure_message;
}
LogMessageQuietFatal::~LogMessageQuietFatal() {
  Flush();
  FailWithoutStackTrace();
}

void MakeCheckOpValueString(std::ostream& os, char v) {
  // Printable ASCII is quoted, e.g. 'a'; other values print as, e.g., "char value 10".
  if (v >= 32 && v <= 126) {
    os << "'" << v << "'";
  } else {
    os << "char value " << static_cast<int>(v);
  }
}
void MakeCheckOpValueString(std::ostream& os, signed char v) {
  MakeCheckOpValueString(os, static_cast<char>(v));
}
void MakeCheckOpValueString(std::ostream& os, unsigned char v) {
  MakeCheckOpValueString(os, static_cast<char>(v));
}
void MakeCheckOpValueString(std::ostream& os, const void* p) {
  if (p == nullptr) {
    os << "(null)";
  } else {
    os << p;
  }
}
void MakeCheckOpValueString(std::ostream& os, std::nullptr_t) {
  os << "nullptr";
}

std::string* MakeCheckOkString(const absl::Status& status,
                               const char* exprtext) {
  // OK allocates nothing. Otherwise the text reads "expr is OK (status)", and
  // CheckOpResult::Message puts "Check failed: " in front of it.
  if (ABSL_PREDICT_TRUE(status.ok())) return nullptr;
  return new std::string(
      absl::StrCat(exprtext, " is OK (", status.ToString(), ")"));
}

}  // namespace log_internal
}  // namespace absl
