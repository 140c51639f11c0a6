#ifndef COMPAT_LOG_LOG_ENTRY_H_
#define COMPAT_LOG_LOG_ENTRY_H_

// One formatted log line as sinks see it. Stand-in for absl::LogEntry.

#include <cstdint>
#include <string>

#include "absl/base/log_severity.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace absl {
namespace log_internal {
class LogMessage;
}  // namespace log_internal

class LogEntry {
 public:
  using tid_t = std::int32_t;

  static constexpr int kNoVerbosityLevel = -1;

  absl::string_view source_filename() const { return full_filename_; }
  absl::string_view source_basename() const { return base_filename_; }
  int source_line() const { return line_; }
  bool prefix() const { return prefix_; }
  absl::LogSeverity log_severity() const { return severity_; }
  // kNoVerbosityLevel unless the line came from VLOG or carries a level.
  int verbosity() const { return verbose_level_; }
  absl::Time timestamp() const { return timestamp_; }
  tid_t tid() const { return tid_; }

  // The streamed text, without prefix or newline.
  absl::string_view text_message() const {
    return absl::string_view(text_).substr(prefix_len_,
                                           text_.size() - prefix_len_ - 1);
  }
  absl::string_view text_message_with_prefix() const {
    return absl::string_view(text_).substr(0, text_.size() - 1);
  }
  absl::string_view text_message_with_prefix_and_newline() const {
    return text_;
  }
  // Non-empty only for fatal lines, after the stack trace was taken.
  absl::string_view stacktrace() const { return stacktrace_; }

 private:
  friend class log_internal::LogMessage;
  LogEntry() = default;

  absl::string_view full_filename_;
  absl::string_view base_filename_;
  int line_ = 0;
  bool prefix_ = true;
  absl::LogSeverity severity_ = absl::LogSeverity::kInfo;
  int verbose_level_ = kNoVerbosityLevel;
  absl::Time timestamp_;
  tid_t tid_ = 0;
  // Prefix + message + "\n".
  std::string text_;
  std::size_t prefix_len_ = 0;
  std::string stacktrace_;
};

}  // namespace absl

#endif  // COMPAT_LOG_LOG_ENTRY_H_
