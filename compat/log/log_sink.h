#ifndef COMPAT_LOG_LOG_SINK_H_
#define COMPAT_LOG_LOG_SINK_H_

// Stand-in for absl::LogSink.

#include "compat/log/log_entry.h"

namespace absl {

// Receives log lines. Send() runs on the logging thread, possibly on many
// threads at once; a line logged from inside Send() goes to stderr only.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Send(const absl::LogEntry& entry) = 0;
  virtual void Flush() {}
};

}  // namespace absl

#endif  // COMPAT_LOG_LOG_SINK_H_
