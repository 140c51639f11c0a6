#ifndef FRAMEWORK_PROFILER_PERFETTO_TRACE_SCOPE_H_
#define FRAMEWORK_PROFILER_PERFETTO_TRACE_SCOPE_H_

#include "framework/profiler/trace_event.h"
#include "framework/profiler/track_event_categories.h"

namespace orvanta {

class CalculatorContext;

// A track-event slice "<event_name>::<node name>" around one calculator
// call, annotated with its input timestamp as "timestamp". Open, Process and
// Close slices also carry flows: one in from the call that produced each
// input packet, one out to the calls that will consume each output packet.
// While the framework's category is disabled it costs one atomic load.
class PerfettoTraceScope {
 public:
  // `event_name` and `calculator_context` outlive the scope.
  PerfettoTraceScope(TraceEvent::EventType event_type, const char* event_name,
                     const CalculatorContext* calculator_context)
      : event_type_(event_type), calculator_context_(calculator_context) {
    if (perfetto::orvanta::TrackEvent::IsEnabled()) Begin(event_name);
  }
  ~PerfettoTraceScope() {
    if (began_) End();
  }
  PerfettoTraceScope(const PerfettoTraceScope&) = delete;
  PerfettoTraceScope& operator=(const PerfettoTraceScope&) = delete;

 private:
  bool HasFlows() const;
  void Begin(const char* event_name);
  void End();

  const TraceEvent::EventType event_type_;
  const CalculatorContext* const calculator_context_;
  bool began_ = false;
};

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_PERFETTO_TRACE_SCOPE_H_
