#ifndef FRAMEWORK_PROFILER_TRACE_EVENT_H_
#define FRAMEWORK_PROFILER_TRACE_EVENT_H_

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "framework/timestamp.h"

namespace orvanta {

// One runtime event offered to the graph profiler.
struct TraceEvent {
  // Numbers match the graph trace format's event types.
  enum EventType {
    UNKNOWN = 0,
    OPEN = 1,
    PROCESS = 2,
    CLOSE = 3,
    NOT_READY = 4,
    READY_FOR_PROCESS = 5,
    READY_FOR_CLOSE = 6,
    THROTTLED = 7,
    UNTHROTTLED = 8,
    PACKET_QUEUED = 15,
  };

  explicit TraceEvent(EventType type) : event_type(type) {}

  absl::Time event_time;  // the Unix epoch when the caller has no time
  EventType event_type;
  bool is_finish = false;
  Timestamp input_ts = Timestamp::Unset();
  Timestamp packet_ts = Timestamp::Unset();
  int node_id = -1;
  const std::string* stream_id = nullptr;  // borrowed; the stream's name
  const void* packet_data_id = nullptr;
  int64_t event_data = 0;
};

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_TRACE_EVENT_H_
