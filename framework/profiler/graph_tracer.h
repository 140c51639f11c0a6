#ifndef FRAMEWORK_PROFILER_GRAPH_TRACER_H_
#define FRAMEWORK_PROFILER_GRAPH_TRACER_H_

#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_profile.pb.h"
#include "framework/profiler/circular_buffer.h"
#include "framework/profiler/trace_builder.h"
#include "framework/profiler/trace_event.h"
#include "framework/timestamp.h"

namespace orvanta {

class CalculatorContext;

// Serializes all trace building of all tracers in the process.
absl::Mutex* trace_builder_mutex();

// Records the trace events of one graph, from any number of threads and
// without locks, into a circular buffer that keeps the most recent
// `trace_log_capacity` events, and turns the events of a time window into a
// GraphTrace on request.
class GraphTracer {
 public:
  // The capacity used when `trace_log_capacity` is 0, and the slots kept
  // beyond it for writers running ahead of a reader.
  static constexpr int64_t kDefaultTraceLogCapacity = 20000;
  static constexpr double kSlack = 0.25;

  // InvalidArgument when `trace_log_capacity` is negative or its buffer too
  // large to allocate.
  static absl::StatusOr<std::unique_ptr<GraphTracer>> Create(
      const kavemi::ProfilerConfig& profiler_config);

  GraphTracer(const GraphTracer&) = delete;
  GraphTracer& operator=(const GraphTracer&) = delete;

  // How often the profile writer captures a window.
  absl::Duration GetTraceLogInterval() const;

  // Records `event` unless its type is unregistered, UNKNOWN or disabled.
  // Sets `thread_id` to the calling thread's small id: threads are numbered
  // from 0 in the order of their first event, across the whole process.
  // Lock-free and allocation-free; any thread.
  void LogEvent(TraceEvent event);

  // One start event per non-empty input packet of the invocation.
  void LogInputEvents(TraceEvent::EventType event_type,
                      const CalculatorContext* context, absl::Time event_time);
  // One finish event per output packet the invocation has queued so far.
  void LogOutputEvents(TraceEvent::EventType event_type,
                       const CalculatorContext* context, absl::Time event_time);

  // The first set timestamp among the packets queued in the context's output
  // streams (streams in id order, queues front first); Unset() when none.
  static Timestamp GetOutputTimestamp(const CalculatorContext* context);

  // Fill `result` with the events in [begin_time, end_time): grouped into
  // calculator tasks (GetTrace), or one entry per event (GetLog). Logging
  // continues meanwhile.
  void GetTrace(absl::Time begin_time, absl::Time end_time,
                kavemi::GraphTrace* result)
      ABSL_LOCKS_EXCLUDED(*trace_builder_mutex());
  void GetLog(absl::Time begin_time, absl::Time end_time,
              kavemi::GraphTrace* result)
      ABSL_LOCKS_EXCLUDED(*trace_builder_mutex());

  const CircularBuffer<TraceEvent>& trace_buffer() const {
    return *event_buffer_;
  }

 private:
  GraphTracer(const kavemi::ProfilerConfig& profiler_config,
              std::unique_ptr<CircularBuffer<TraceEvent>> event_buffer);

  const kavemi::ProfilerConfig profiler_config_;
  const std::unique_ptr<CircularBuffer<TraceEvent>> event_buffer_;
  // Building runs under trace_builder_mutex().
  TraceBuilder trace_builder_;
  // The builder's; fixed once the constructor returns, so logging threads
  // read it without a lock.
  const TraceEventRegistry* registry_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_GRAPH_TRACER_H_
