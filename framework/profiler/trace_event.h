#ifndef FRAMEWORK_PROFILER_TRACE_EVENT_H_
#define FRAMEWORK_PROFILER_TRACE_EVENT_H_

#include <cstdint>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "framework/calculator_profile.pb.h"
#include "framework/packet.h"
#include "framework/timestamp.h"

namespace orvanta {

// One event of a running graph, copied by value into the graph tracer's
// buffer.
struct TraceEvent {
  using EventType = kavemi::GraphTrace::EventType;
  static constexpr EventType UNKNOWN = kavemi::GraphTrace::UNKNOWN;
  static constexpr EventType OPEN = kavemi::GraphTrace::OPEN;
  static constexpr EventType PROCESS = kavemi::GraphTrace::PROCESS;
  static constexpr EventType CLOSE = kavemi::GraphTrace::CLOSE;
  static constexpr EventType NOT_READY = kavemi::GraphTrace::NOT_READY;
  static constexpr EventType READY_FOR_PROCESS =
      kavemi::GraphTrace::READY_FOR_PROCESS;
  static constexpr EventType READY_FOR_CLOSE =
      kavemi::GraphTrace::READY_FOR_CLOSE;
  static constexpr EventType THROTTLED = kavemi::GraphTrace::THROTTLED;
  static constexpr EventType UNTHROTTLED = kavemi::GraphTrace::UNTHROTTLED;
  static constexpr EventType CPU_TASK_USER = kavemi::GraphTrace::CPU_TASK_USER;
  static constexpr EventType CPU_TASK_SYSTEM =
      kavemi::GraphTrace::CPU_TASK_SYSTEM;
  static constexpr EventType GPU_TASK = kavemi::GraphTrace::GPU_TASK;
  static constexpr EventType DSP_TASK = kavemi::GraphTrace::DSP_TASK;
  static constexpr EventType TPU_TASK = kavemi::GraphTrace::TPU_TASK;
  static constexpr EventType GPU_CALIBRATION =
      kavemi::GraphTrace::GPU_CALIBRATION;
  static constexpr EventType PACKET_QUEUED = kavemi::GraphTrace::PACKET_QUEUED;
  static constexpr EventType GPU_TASK_INVOKE =
      kavemi::GraphTrace::GPU_TASK_INVOKE;
  static constexpr EventType TPU_TASK_INVOKE =
      kavemi::GraphTrace::TPU_TASK_INVOKE;
  static constexpr EventType CPU_TASK_INVOKE =
      kavemi::GraphTrace::CPU_TASK_INVOKE;
  static constexpr EventType GPU_TASK_INVOKE_ADVANCED =
      kavemi::GraphTrace::GPU_TASK_INVOKE_ADVANCED;
  static constexpr EventType TPU_TASK_INVOKE_ASYNC =
      kavemi::GraphTrace::TPU_TASK_INVOKE_ASYNC;

  TraceEvent() = default;
  explicit TraceEvent(EventType type) : event_type(type) {}

  absl::Time event_time;  // the Unix epoch when the caller has no time
  EventType event_type = UNKNOWN;
  // False for the start or input side of a task, true for its finish or
  // output side.
  bool is_finish_event = false;
  Timestamp input_timestamp = Timestamp::Unset();
  Timestamp packet_timestamp = Timestamp::Unset();
  int32_t node_id = -1;  // -1: the event belongs to no node
  // The name of the stream concerned, or null. Borrowed: stream names live as
  // long as the graph, and so must the events that name them.
  const std::string* stream = nullptr;
  int32_t thread_id = 0;  // set by the tracer, whatever the caller put here
  // Per event type: the payload identity (DebugDataId, 0 for an empty
  // packet), or a value the producer defines (PACKET_QUEUED: a queue size).
  int64_t event_data = 0;
};

// How the tracer and the trace builder treat one event type.
struct TraceEventType {
  TraceEventType() = default;
  TraceEventType(TraceEvent::EventType event_type, std::string description,
                 bool is_task_event, bool is_stream_event, bool data_is_address)
      : event_type(event_type),
        description(std::move(description)),
        is_task_event(is_task_event),
        is_stream_event(is_stream_event),
        data_is_address(data_is_address) {}

  TraceEvent::EventType event_type = TraceEvent::UNKNOWN;
  std::string description;
  bool enabled = true;  // events of the type are recorded
  // Start and finish events of the type are grouped into calculator tasks.
  bool is_task_event = false;
  // The events carry a packet on a stream and produce stream traces.
  bool is_stream_event = false;
  // `event_data` is a payload address, written as a small id.
  bool data_is_address = true;
};

// The payload identity that events carry in `event_data`; 0 for an empty
// packet.
inline int64_t TraceDataId(const Packet& packet) {
  const packet_internal::HolderBase* holder =
      packet_internal::GetHolder(packet);
  return holder != nullptr ? reinterpret_cast<int64_t>(holder->DebugDataId())
                           : 0;
}

using TraceEventRegistry =
    absl::flat_hash_map<TraceEvent::EventType, TraceEventType>;

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_TRACE_EVENT_H_
