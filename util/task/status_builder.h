#ifndef UTIL_TASK_STATUS_BUILDER_H_
#define UTIL_TASK_STATUS_BUILDER_H_

#include <memory>
#include "absl/types/optional.h"
#include <ostream>
#include <string>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/log_severity.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "compat/log/log_sink.h"
#include "compat/source_location.h"
#include "strings/ostringstream.h"

namespace util {

// Holds a status and the place it is attributed to, collects context text
// streamed into it, optionally logs the finished status, and converts into
// absl::Status or absl::StatusOr<T>. A builder of an OK status allocates
// nothing, ignores streaming and modifiers, and converts to OK.
//
//   return util::InvalidArgumentErrorBuilder(ABSL_LOC) << "bad size " << n;
class ABSL_MUST_USE_RESULT StatusBuilder {
 public:
  enum class MessageJoinStyle {
    kAnnotate = 0,  // "<old>; <text>", or "<text>" when old is empty
    kAppend = 1,    // "<old><text>"
    kPrepend = 2,   // "<text><old>"
  };

  StatusBuilder(const absl::Status& status,
                absl::SourceLocation location = absl::SourceLocation::current());
  StatusBuilder(absl::Status&& status,
                absl::SourceLocation location = absl::SourceLocation::current());
  StatusBuilder(const StatusBuilder& other);
  StatusBuilder& operator=(const StatusBuilder& other);
  StatusBuilder(StatusBuilder&&) = default;
  StatusBuilder& operator=(StatusBuilder&&) = default;
  // Frees what is held; logs nothing.
  ~StatusBuilder();

  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (rep_ != nullptr) rep_->InitStream() << value;
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }
  StatusBuilder& operator<<(std::ostream& (*manipulator)(std::ostream&)) & {
    if (rep_ != nullptr) rep_->InitStream() << manipulator;
    return *this;
  }
  StatusBuilder&& operator<<(std::ostream& (*manipulator)(std::ostream&)) && {
    return std::move(*this << manipulator);
  }

  StatusBuilder& UseAppendStyle() &;
  StatusBuilder&& UseAppendStyle() && { return std::move(UseAppendStyle()); }
  StatusBuilder& UsePrependStyle() &;
  StatusBuilder&& UsePrependStyle() && { return std::move(UsePrependStyle()); }
  // Also clears AddStackTrace().
  StatusBuilder& DisableLogging() &;
  StatusBuilder&& DisableLogging() && { return std::move(DisableLogging()); }
  // A severity below info logs at info, one above fatal at error.
  StatusBuilder& LogAt(absl::LogSeverity severity) &;
  StatusBuilder&& LogAt(absl::LogSeverity severity) && {
    return std::move(LogAt(severity));
  }
  // At info, when verbose logging of the builder's file is on at `level`.
  StatusBuilder& VLogAt(int level) &;
  StatusBuilder&& VLogAt(int level) && { return std::move(VLogAt(level)); }
  // Logs the 1st, (n+1)th, (2n+1)th... finish at this source location.
  // Requires n >= 1.
  StatusBuilder& LogEveryNth(absl::LogSeverity severity, int n) &;
  StatusBuilder&& LogEveryNth(absl::LogSeverity severity, int n) && {
    return std::move(LogEveryNth(severity, n));
  }
  // Logs a finish at this source location when at least `period` has passed
  // since the last logged one there.
  StatusBuilder& LogAtMostEvery(absl::LogSeverity severity,
                                absl::Duration period) &;
  StatusBuilder&& LogAtMostEvery(absl::LogSeverity severity,
                                 absl::Duration period) && {
    return std::move(LogAtMostEvery(severity, period));
  }
  // Appends the current stack trace to the log line; logs at info when no
  // logging was asked for.
  StatusBuilder& AddStackTrace() &;
  StatusBuilder&& AddStackTrace() && { return std::move(AddStackTrace()); }
  // `sink` is not owned and must outlive the finish.
  StatusBuilder& AlsoToSink(absl::LogSink* sink) &;
  StatusBuilder&& AlsoToSink(absl::LogSink* sink) && {
    return std::move(AlsoToSink(sink));
  }
  StatusBuilder& OnlyToSink(absl::LogSink* sink) &;
  StatusBuilder&& OnlyToSink(absl::LogSink* sink) && {
    return std::move(OnlyToSink(sink));
  }

  // Finishes a copy; this builder keeps its state.
  operator absl::Status() const&;  // NOLINT: implicit by design
  // Finishes and empties the builder.
  operator absl::Status() &&;      // NOLINT
  template <typename T>
  operator absl::StatusOr<T>() const& {  // NOLINT
    return absl::StatusOr<T>(static_cast<absl::Status>(*this));
  }
  template <typename T>
  operator absl::StatusOr<T>() && {  // NOLINT
    return absl::StatusOr<T>(static_cast<absl::Status>(std::move(*this)));
  }

  // Finishes the builder and returns adaptor(finished status).
  template <typename Adaptor>
  auto With(Adaptor&& adaptor) && {
    return std::forward<Adaptor>(adaptor)(
        static_cast<absl::Status>(std::move(*this)));
  }

 private:
  enum class LoggingMode {
    kDisabled = 0,
    kLog = 1,
    kVLog = 2,
    kLogEveryN = 3,
    kLogEveryPeriod = 4,
  };

  struct Rep {
    explicit Rep(const absl::Status& s) : status(s) {}
    explicit Rep(absl::Status&& s) : status(std::move(s)) {}
    Rep(const Rep& other);
    Rep& operator=(const Rep&) = delete;

    std::ostream& InitStream() {
      if (!stream.has_value()) stream.emplace(&stream_message);
      return *stream;
    }

    absl::Status status;
    LoggingMode logging_mode = LoggingMode::kDisabled;
    absl::LogSeverity log_severity = absl::LogSeverity::kInfo;
    int verbose_level = 0;
    int n = 1;
    absl::Duration period = absl::ZeroDuration();
    std::string stream_message;
    // Appends to `stream_message`, so the rep must not move while it exists.
    absl::optional<strings::OStringStream> stream;
    absl::LogSink* sink = nullptr;
    MessageJoinStyle message_join_style = MessageJoinStyle::kAnnotate;
    bool should_log_stack_trace = false;
    bool also_to_log = true;
  };

  static absl::Status JoinMessageToStatus(absl::Status status,
                                          absl::string_view message,
                                          MessageJoinStyle style);
  static void ConditionallyLog(const absl::Status& status,
                               const absl::SourceLocation& location,
                               const Rep& rep);
  absl::Status CreateStatusAndConditionallyLog() &&;

  absl::SourceLocation location_;
  std::unique_ptr<Rep> rep_;
};

// Builders holding an error of one code with an empty message; stream the
// message into them.
StatusBuilder CancelledErrorBuilder(absl::SourceLocation location);
StatusBuilder UnknownErrorBuilder(absl::SourceLocation location);
StatusBuilder InvalidArgumentErrorBuilder(absl::SourceLocation location);
StatusBuilder NotFoundErrorBuilder(absl::SourceLocation location);
StatusBuilder AlreadyExistsErrorBuilder(absl::SourceLocation location);
StatusBuilder FailedPreconditionErrorBuilder(absl::SourceLocation location);
StatusBuilder InternalErrorBuilder(absl::SourceLocation location);
StatusBuilder UnavailableErrorBuilder(absl::SourceLocation location);

namespace status_macro_internal {

// Finishes the builder when it goes out of scope and drops the status: for
// "log and continue" forms that set a logging mode on the builder.
class StatusBuilderHolder {
 public:
  explicit StatusBuilderHolder(StatusBuilder builder)
      : builder(std::move(builder)) {}
  StatusBuilderHolder(const StatusBuilderHolder&) = delete;
  StatusBuilderHolder& operator=(const StatusBuilderHolder&) = delete;
  ~StatusBuilderHolder() {
    absl::Status finished = std::move(builder);
    finished.IgnoreError();
  }

  StatusBuilder builder;
};

}  // namespace status_macro_internal
}  // namespace util

#endif  // UTIL_TASK_STATUS_BUILDER_H_
