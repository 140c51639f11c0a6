#ifndef COMPAT_LOG_LOG_SINK_REGISTRY_H_
#define COMPAT_LOG_LOG_SINK_REGISTRY_H_

// Stand-in for absl/log/log_sink_registry.h.

#include "compat/log/log_sink.h"

namespace absl {

// Adds a sink that receives every line of the process. The sink is not owned
// and must stay alive until RemoveLogSink() returns. Adding a sink twice is a
// fatal error.
void AddLogSink(absl::LogSink* sink);
// After this returns no Send() to the sink is running or will start.
void RemoveLogSink(absl::LogSink* sink);
void FlushLogSinks();

}  // namespace absl

#endif  // COMPAT_LOG_LOG_SINK_REGISTRY_H_
