/*
 * Collects, for a test, the texts logged at one severity while the object lives. Construction
 * registers it as a sink and destruction unregisters it. Send may run on any logging thread and
 * appends under the mutex that lines() copies under.
 */
#ifndef EFFECTS_PIPELINE_TESTING_LOG_LINES_H_
#define EFFECTS_PIPELINE_TESTING_LOG_LINES_H_

#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"

namespace quelvin {

// Collects the text of every line logged at `severity` while it exists.
class LogLines : public absl::LogSink {
 public:
  explicit LogLines(absl::LogSeverity severity) : severity_(severity) {
    absl::AddLogSink(this);
  }
  ~LogLines() override { absl::RemoveLogSink(this); }

  void Send(const absl::LogEntry& entry) override {
    // Only an exact match counts, so lines of higher severity are dropped as well.
    if (entry.log_severity() != severity_) return;
    absl::MutexLock lock(&mu_);
    lines_.emplace_back(entry.text_message());
  }

  std::vector<std::string> lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  const absl::LogSeverity severity_;
  absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quelvin

#endif  // EFFECTS_PIPELINE_TESTING_LOG_LINES_H_
