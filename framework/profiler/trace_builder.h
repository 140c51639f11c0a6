#ifndef FRAMEWORK_PROFILER_TRACE_BUILDER_H_
#define FRAMEWORK_PROFILER_TRACE_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "absl/time/time.h"
#include "framework/calculator_profile.pb.h"
#include "framework/profiler/circular_buffer.h"
#include "framework/profiler/trace_event.h"

namespace orvanta {

// Identifies a calculator task by (node id, input timestamp, event type), or
// a packet by (stream id, packet timestamp, event type).
struct TaskId {
  int32_t id;
  int64_t timestamp;
  TraceEvent::EventType event_type;

  bool operator==(const TaskId& other) const {
    return id == other.id && timestamp == other.timestamp &&
           event_type == other.event_type;
  }
};

struct TaskIdHash {
  size_t operator()(const TaskId& task_id) const {
    // Wrapping: timestamps span the whole int64 range.
    return static_cast<size_t>(static_cast<uint64_t>(task_id.id) +
                               static_cast<uint64_t>(task_id.timestamp) +
                               static_cast<uint64_t>(task_id.event_type) *
                                   1024);
  }
};

// Turns the events of a time window into a GraphTrace: either grouped into
// calculator tasks whose inputs are matched with the outputs that produced
// them (CreateTrace), or one entry per event (CreateLog). Stream names and
// payloads become small ids, kept for the builder's life, and all times are
// written relative to bases fixed by the first capture.
//
// Not thread-safe: every call runs under trace_builder_mutex(). The registry
// is read by logging threads and must not change once events are logged.
class TraceBuilder {
 public:
  TraceBuilder();
  ~TraceBuilder();
  TraceBuilder(const TraceBuilder&) = delete;
  TraceBuilder& operator=(const TraceBuilder&) = delete;

  // All 21 event types, enabled.
  TraceEventRegistry* trace_event_registry();

  // Fill `result` with the events of `buffer` whose time lies in
  // [begin_time, end_time).
  void CreateTrace(const CircularBuffer<TraceEvent>& buffer,
                   absl::Time begin_time, absl::Time end_time,
                   kavemi::GraphTrace* result);
  void CreateLog(const CircularBuffer<TraceEvent>& buffer,
                 absl::Time begin_time, absl::Time end_time,
                 kavemi::GraphTrace* result);

  // Drops the per-capture indexes; ids, bases and the registry stay.
  void Clear();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_TRACE_BUILDER_H_
