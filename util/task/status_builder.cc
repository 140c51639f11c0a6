/*
 * StatusBuilder keeps a non-OK status in a heap Rep together with streamed message text, a join
 * style, a logging mode and an optional sink; a builder made from an OK status holds no Rep, so
 * every modifier on it does nothing and it converts to OK without logging. Converting to
 * absl::Status moves the Rep out, joins the streamed text into the status, then logs the result as
 * the mode asks. The rate-limited and verbose modes use process-wide tables keyed by call site,
 * shared by all builders, each under its own mutex. The factory functions start builders with a
 * canonical code and an empty message.
 */
#include "util/task/status_builder.h"

#include <cstdint>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/stacktrace.h"
#include "compat/log/log.h"
#include "util/task/status.h"

namespace util {
namespace {

// A call site: the file-name pointer (static storage, compared by address)
// and the line.
using Site = std::pair<const char*, std::uint32_t>;

// Per-site state for the rate-limited modes. Entries live until the process
// ends and are never pruned; the line itself is written after `mu` is released.
template <typename Value>
struct SiteTable {
  absl::Mutex mu;
  absl::flat_hash_map<Site, Value> entries ABSL_GUARDED_BY(mu);
};

// Each site starts at the epoch, so its first call logs; a logged call pushes the site's next
// allowed time to now + period. Example: period 10s, logged at t=0, calls at t=3 and t=9 are
// skipped and t=10 logs.
bool ShouldLogEveryPeriod(const Site& site, absl::Duration period) {
  static auto* const table = new SiteTable<absl::Time>;
  const absl::Time now = absl::Now();
  absl::MutexLock lock(&table->mu);
  auto [it, inserted] = table->entries.try_emplace(site, absl::UnixEpoch());
  if (now < it->second) return false;
  it->second = now + period;
  return true;
}

bool ShouldLogEveryN(const Site& site, int n) {
  static auto* const table = new SiteTable<std::int64_t>;
  absl::MutexLock lock(&table->mu);
  // The count is read before the increment, so with n=3 the calls counted 0, 3, 6 log, that is the
  // first, fourth and seventh; any n of 1 or less logs every call.
  const std::int64_t count = table->entries[site]++;
  return n <= 1 || count % n == 0;
}

bool VLogIsOnAt(const char* file, int level) {
  // One verbose-logging site per source file, keyed by the name's address.
  struct Table {
    absl::Mutex mu;
    absl::flat_hash_map<const char*,
                        std::unique_ptr<absl::log_internal::VLogSite>>
        sites ABSL_GUARDED_BY(mu);
  };
  static auto* const table = new Table;
  absl::log_internal::VLogSite* site;
  {
    absl::MutexLock lock(&table->mu);
    // Each VLogSite sits behind a unique_ptr so its address stays fixed when the map rehashes; the
    // pointer is used after the lock is released.
    auto& slot = table->sites[file];
    if (slot == nullptr) {
      slot = std::make_unique<absl::log_internal::VLogSite>(file);
    }
    site = slot.get();
  }
  return site->IsEnabled(level);
}

// Severities below info become info and those above fatal become error; for example a stored value
// of 7 logs at error.
absl::LogSeverity ClampSeverity(absl::LogSeverity severity) {
  const int value = static_cast<int>(severity);
  if (value < static_cast<int>(absl::LogSeverity::kInfo)) {
    return absl::LogSeverity::kInfo;
  }
  if (value > static_cast<int>(absl::LogSeverity::kFatal)) {
    return absl::LogSeverity::kError;
  }
  return severity;
}

}  // namespace

StatusBuilder::Rep::Rep(const Rep& other)
    : status(other.status),
      logging_mode(other.logging_mode),
      log_severity(other.log_severity),
      verbose_level(other.verbose_level),
      n(other.n),
      period(other.period),
      stream_message(other.stream_message),
      sink(other.sink),
      message_join_style(other.message_join_style),
      should_log_stack_trace(other.should_log_stack_trace),
      also_to_log(other.also_to_log) {
  // The copied stream must write into this Rep's own stream_message; copying other.stream would
  // keep writing into the other builder's text.
  if (other.stream.has_value()) stream.emplace(&stream_message);
}

StatusBuilder::StatusBuilder(const absl::Status& status,
                             absl::SourceLocation location)
    : location_(location),
      rep_(status.ok() ? nullptr : std::make_unique<Rep>(status)) {}

StatusBuilder::StatusBuilder(absl::Status&& status,
                             absl::SourceLocation location)
    : location_(location),
      rep_(status.ok() ? nullptr : std::make_unique<Rep>(std::move(status))) {}

StatusBuilder::StatusBuilder(const StatusBuilder& other)
    : location_(other.location_),
      rep_(other.rep_ == nullptr ? nullptr
                                 : std::make_unique<Rep>(*other.rep_)) {}

StatusBuilder& StatusBuilder::operator=(const StatusBuilder& other) {
  if (this == &other) return *this;
  location_ = other.location_;
  // Deep copy: each builder owns its own Rep, so modifiers on one never reach the other.
  rep_ = other.rep_ == nullptr ? nullptr : std::make_unique<Rep>(*other.rep_);
  return *this;
}

StatusBuilder::~StatusBuilder() = default;

StatusBuilder& StatusBuilder::UseAppendStyle() & {
  if (rep_ != nullptr) rep_->message_join_style = MessageJoinStyle::kAppend;
  return *this;
}

StatusBuilder& StatusBuilder::UsePrependStyle() & {
  if (rep_ != nullptr) rep_->message_join_style = MessageJoinStyle::kPrepend;
  return *this;
}

StatusBuilder& StatusBuilder::DisableLogging() & {
  if (rep_ != nullptr) {
    rep_->logging_mode = LoggingMode::kDisabled;
    // Clearing the trace flag undoes an AddStackTrace made before DisableLogging; one made after
    // turns logging back on at info.
    rep_->should_log_stack_trace = false;
  }
  return *this;
}

StatusBuilder& StatusBuilder::LogAt(absl::LogSeverity severity) & {
  if (rep_ != nullptr) {
    rep_->logging_mode = LoggingMode::kLog;
    rep_->log_severity = severity;
  }
  return *this;
}

StatusBuilder& StatusBuilder::VLogAt(int level) & {
  if (rep_ != nullptr) {
    rep_->logging_mode = LoggingMode::kVLog;
    rep_->verbose_level = level;
  }
  return *this;
}

StatusBuilder& StatusBuilder::LogEveryNth(absl::LogSeverity severity, int n) & {
  if (rep_ != nullptr) {
    rep_->logging_mode = LoggingMode::kLogEveryN;
    rep_->log_severity = severity;
    rep_->n = n;
  }
  return *this;
}

StatusBuilder& StatusBuilder::LogAtMostEvery(absl::LogSeverity severity,
                                             absl::Duration period) & {
  if (rep_ != nullptr) {
    rep_->logging_mode = LoggingMode::kLogEveryPeriod;
    rep_->log_severity = severity;
    rep_->period = period;
  }
  return *this;
}

StatusBuilder& StatusBuilder::AddStackTrace() & {
  if (rep_ != nullptr) {
    // A stack trace needs a log line to go into, so a disabled builder switches to logging at
    // info; a mode set earlier is kept.
    if (rep_->logging_mode == LoggingMode::kDisabled) {
      rep_->logging_mode = LoggingMode::kLog;
      rep_->log_severity = absl::LogSeverity::kInfo;
    }
    rep_->should_log_stack_trace = true;
  }
  return *this;
}

StatusBuilder& StatusBuilder::AlsoToSink(absl::LogSink* sink) & {
  if (rep_ != nullptr) {
    rep_->sink = sink;
    rep_->also_to_log = true;
  }
  return *this;
}

StatusBuilder& StatusBuilder::OnlyToSink(absl::LogSink* sink) & {
  if (rep_ != nullptr) {
    rep_->sink = sink;
    rep_->also_to_log = false;
  }
  return *this;
}

StatusBuilder::operator absl::Status() const& {
  if (rep_ == nullptr) return absl::OkStatus();
  // Converting a const builder works on a copy, so the original keeps its Rep and each such
  // conversion builds and logs again.
  return StatusBuilder(*this).CreateStatusAndConditionallyLog();
}

StatusBuilder::operator absl::Status() && {
  if (rep_ == nullptr) return absl::OkStatus();
  return std::move(*this).CreateStatusAndConditionallyLog();
}

absl::Status StatusBuilder::JoinMessageToStatus(absl::Status status,
                                                absl::string_view message,
                                                MessageJoinStyle style) {
  // kAnnotate puts "; " between the texts, while kAppend and kPrepend join with no separator; for
  // example "open failed" with streamed ": no such file" in append style gives "open failed: no
  // such file".
  if (message.empty()) return status;
  if (style == MessageJoinStyle::kAnnotate) return Annotate(status, message);
  const std::string joined =
      style == MessageJoinStyle::kAppend
          ? absl::StrCat(status.message(), message)
          : absl::StrCat(message, status.message());
  absl::Status result = SetMessage(status, joined);
  // Reapplies the original canonical code to the rebuilt status; SetCanonicalCode returns at once
  // when the code already matches or the space is the generic one.
  SetCanonicalCode(status.code(), &result);
  return result;
}

void StatusBuilder::ConditionallyLog(const absl::Status& status,
                                     const absl::SourceLocation& location,
                                     const Rep& rep) {
  const Site site(location.file_name(), location.line());
  absl::LogSeverity severity = rep.log_severity;
  switch (rep.logging_mode) {
    case LoggingMode::kDisabled:
      return;
    case LoggingMode::kLog:
      break;
    case LoggingMode::kLogEveryPeriod:
      if (!ShouldLogEveryPeriod(site, rep.period)) return;
      break;
    case LoggingMode::kLogEveryN:
      if (!ShouldLogEveryN(site, rep.n)) return;
      break;
    case LoggingMode::kVLog:
      // Verbose lines are written at info whatever severity was set earlier, and carry the verbose
      // level below.
      if (!VLogIsOnAt(location.file_name(), rep.verbose_level)) return;
      severity = absl::LogSeverity::kInfo;
      break;
  }

  // Severity is clamped so an out-of-range value stored by LogAt still yields a valid log line.
  absl::log_internal::LogMessage message(
      location.file_name(), static_cast<int>(location.line()),
      ClampSeverity(severity));
  if (rep.logging_mode == LoggingMode::kVLog) {
    message.WithVerbosity(rep.verbose_level);
  }
  // With no sink the line goes only to the usual log destinations; OnlyToSink keeps it out of
  // them.
  if (rep.sink != nullptr) {
    if (rep.also_to_log) {
      message.ToSinkAlso(rep.sink);
    } else {
      message.ToSinkOnly(rep.sink);
    }
  }
  if (status.ok()) {
    message << "OK";
  } else {
    message << status.ToString(absl::StatusToStringMode::kWithEverything);
  }
  if (rep.should_log_stack_trace) message << "\n" << base::CurrentStackTrace();
  // A fatal line ends the process when `message` is destroyed.
}

absl::Status StatusBuilder::CreateStatusAndConditionallyLog() && {
  // Moving the Rep out first leaves this builder with none, so it acts as an OK builder
  // afterwards; the status is joined before logging so the log shows the final message.
  std::unique_ptr<Rep> rep = std::move(rep_);
  absl::Status result = JoinMessageToStatus(
      std::move(rep->status), rep->stream_message, rep->message_join_style);
  ConditionallyLog(result, location_, *rep);
  // Debian's absl::Status keeps no source locations, so there is nothing to
  // append the builder's location to.
  return result;
}

StatusBuilder CancelledErrorBuilder(absl::SourceLocation location) {
  // Each factory starts with an empty message, so text streamed onto the builder becomes the whole
  // message in any join style.
  return StatusBuilder(absl::Status(absl::StatusCode::kCancelled, ""), location);
}
StatusBuilder UnknownErrorBuilder(absl::SourceLocation location) {
  return StatusBuilder(absl::Status(absl::StatusCode::kUnknown, ""), location);
}
StatusBuilder InvalidArgumentErrorBuilder(absl::SourceLocation location) {
  return StatusBuilder(absl::Status(absl::StatusCode::kInvalidArgument, ""),
                       location);
}
StatusBuilder NotFoundErrorBuilder(absl::SourceLocation location) {
  return StatusBuilder(absl::Status(absl::StatusCode::kNotFound, ""), location);
}
StatusBuilder AlreadyExistsErrorBuilder(absl::SourceLocation location) {
  return StatusBuilder(absl::Status(absl::StatusCode::kAlreadyExists, ""),
                       location);
}
StatusBuilder FailedPreconditionErrorBuilder(absl::SourceLocation location) {
  return StatusBuilder(absl::Status(absl::StatusCode::kFailedPrecondition, ""),
                       location);
}
StatusBuilder InternalErrorBuilder(absl::SourceLocation location) {
  return StatusBuilder(absl::Status(absl::StatusCode::kInternal, ""), location);
}
StatusBuilder UnavailableErrorBuilder(absl::SourceLocation location) {
  return StatusBuilder(absl::Status(absl::StatusCode::kUnavailable, ""),
                       location);
}

}  // namespace util
