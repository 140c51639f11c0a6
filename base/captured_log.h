#ifndef BASE_CAPTURED_LOG_H_
#define BASE_CAPTURED_LOG_H_

// Test helper: collects the lines logged while it is alive.

#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"

namespace base {

class CapturedLog : public absl::LogSink {
 public:
  CapturedLog() { absl::AddLogSink(this); }
  ~CapturedLog() override { absl::RemoveLogSink(this); }

  void Send(const absl::LogEntry& entry) override {
    absl::MutexLock lock(&mu_);
    lines_.push_back(std::string(1, "IWEF"[static_cast<int>(
                                        entry.log_severity())]) +
                     " " + std::string(entry.text_message()));
  }
  // Each line is the severity letter, a space and the message.
  std::vector<std::string> lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

}  // namespace base

#endif  // BASE_CAPTURED_LOG_H_
