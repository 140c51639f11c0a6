/*
 * Test helper that records the text of each log entry sent to it. The constructor registers the
 * object as a log sink and the destructor removes it, so capture covers exactly the object's
 * lifetime and no sink is left registered afterwards.
 */
#ifndef MOBILE_ACCELERATION_SUPPORT_LIBRARY_LOG_MESSAGES_FOR_TEST_H_
#define MOBILE_ACCELERATION_SUPPORT_LIBRARY_LOG_MESSAGES_FOR_TEST_H_

// Test helper: collects the text of every log line while it is alive.

#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log_entry.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"

namespace acceleration {

class LogMessages : public absl::LogSink {
 public:
  LogMessages() { absl::AddLogSink(this); }
  ~LogMessages() override { absl::RemoveLogSink(this); }

  // Logging may reach this from several threads, so each append takes the mutex.
  void Send(const absl::LogEntry& entry) override {
    absl::MutexLock lock(&mu_);
    messages_.emplace_back(entry.text_message());
  }
  // Returns a copy under the lock, so callers can read it while logging goes on.
  std::vector<std::string> messages() {
    absl::MutexLock lock(&mu_);
    return messages_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> messages_ ABSL_GUARDED_BY(mu_);
};

}  // namespace acceleration

#endif  // MOBILE_ACCELERATION_SUPPORT_LIBRARY_LOG_MESSAGES_FOR_TEST_H_
