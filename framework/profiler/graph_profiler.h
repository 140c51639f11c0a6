#ifndef FRAMEWORK_PROFILER_GRAPH_PROFILER_H_
#define FRAMEWORK_PROFILER_GRAPH_PROFILER_H_

#include "framework/profiler/trace_event.h"

namespace orvanta {

// The graph's profiler, shared by the graph, its nodes and their states.
// Events are accepted and dropped until profiling is configured; callers
// may call it from any thread.
class GraphProfiler {
 public:
  GraphProfiler() = default;
  GraphProfiler(const GraphProfiler&) = delete;
  GraphProfiler& operator=(const GraphProfiler&) = delete;

  void LogEvent(const TraceEvent& /*event*/) {}
};

// The name under which contexts and nodes hold the profiler.
using ProfilingContext = GraphProfiler;

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_GRAPH_PROFILER_H_
