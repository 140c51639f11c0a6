#ifndef FRAMEWORK_PROFILER_GRAPH_PROFILER_H_
#define FRAMEWORK_PROFILER_GRAPH_PROFILER_H_

#include "absl/status/status.h"
#include "framework/profiler/trace_event.h"

namespace orvanta {

class Executor;
class ValidatedGraphConfig;

// The graph's profiler, shared by the graph, its nodes and their states.
// Events are accepted and dropped until profiling is configured; callers
// may call it from any thread.
class GraphProfiler {
 public:
  GraphProfiler() = default;
  GraphProfiler(const GraphProfiler&) = delete;
  GraphProfiler& operator=(const GraphProfiler&) = delete;

  // Once, at the end of the graph's initialisation.
  absl::Status Initialize(const ValidatedGraphConfig& /*validated_graph*/) {
    return absl::OkStatus();
  }
  // At every run start and end; `executor` is the graph's default one.
  absl::Status Start(Executor* /*executor*/) { return absl::OkStatus(); }
  absl::Status Stop() { return absl::OkStatus(); }

  void LogEvent(const TraceEvent& /*event*/) {}
};

// The name under which contexts and nodes hold the profiler.
using ProfilingContext = GraphProfiler;

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_GRAPH_PROFILER_H_
