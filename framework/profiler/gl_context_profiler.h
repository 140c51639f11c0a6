#ifndef FRAMEWORK_PROFILER_GL_CONTEXT_PROFILER_H_
#define FRAMEWORK_PROFILER_GL_CONTEXT_PROFILER_H_

#include <deque>
#include <memory>
#include <optional>

#include "absl/time/time.h"
#include "framework/profiler/trace_event.h"
#include "framework/timestamp.h"
#include "gpu/gl_simple_timer.h"

namespace orvanta {

class GraphProfiler;

// Times the GL work of one GL context for the graph profiler: the context
// marks the start and finish of each task it runs for a node with GL
// timestamp queries, whose results become GPU_TASK events, and clock
// calibrations GPU_CALIBRATION events. Lives as long as its context; every
// call runs on the context's thread with the context current, so it has no
// lock.
class GlContextProfiler {
 public:
  // `profiling_context` may be null: then nothing is logged.
  explicit GlContextProfiler(std::shared_ptr<GraphProfiler> profiling_context);
  // Deletes the queries still pending: call with the context current.
  ~GlContextProfiler();
  GlContextProfiler(const GlContextProfiler&) = delete;
  GlContextProfiler& operator=(const GlContextProfiler&) = delete;

  // Before (`is_finish` false) and after each task of node `node_id`;
  // ignored for a negative id or without timer queries.
  void MarkTimestamp(int node_id, Timestamp input_timestamp, bool is_finish);
  // Logs every pending timing, waiting for the GPU; when the context ends.
  void LogAllTimestamps();

 private:
  friend class GlContextProfilerTestPeer;

  // One pending timing; its query is deleted with it.
  struct GlTimingInfo {
    GlTimingInfo();
    ~GlTimingInfo();
    GlTimingInfo(const GlTimingInfo&) = delete;
    GlTimingInfo& operator=(const GlTimingInfo&) = delete;
    GlTimeQuery query;
    TraceEvent trace_event;
  };

  std::optional<TraceEvent> GetTimeFromQuery(GlTimingInfo* timing, bool wait);
  void RetireReadyGlTimings(bool wait);
  void CalibrateTimer(bool log_start);
  void LogCalibrationEvent(bool active, absl::Time time);
  absl::Time TimeNow();

  const std::shared_ptr<GraphProfiler> profiling_context_;
  GlSimpleTimer timer_;
  bool support_tested_ = false;
  bool measurement_supported_ = false;
  // Finish timings not logged yet, oldest first.
  std::deque<std::unique_ptr<GlTimingInfo>> gl_timing_queries_;
  // The start of the task that is running.
  std::unique_ptr<GlTimingInfo> gl_start_query_;
};

// The name under which GL contexts hold it.
using GlProfilingHelper = GlContextProfiler;

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_GL_CONTEXT_PROFILER_H_
