#ifndef FRAMEWORK_PROFILER_GRAPH_PROFILER_TEST_PEER_H_
#define FRAMEWORK_PROFILER_GRAPH_PROFILER_TEST_PEER_H_

#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "framework/deps/clock.h"
#include "framework/profiler/graph_profiler.h"
#include "framework/profiler/graph_tracer.h"
#include "framework/profiler/trace_event.h"

namespace orvanta {

// Lets tests drive the profiler's clock and its writes directly and read the
// events its tracer holds.
class GraphProfilerTestPeer {
 public:
  static void SetClock(GraphProfiler* profiler, std::shared_ptr<Clock> clock) {
    profiler->clock_ = std::move(clock);
  }
  static absl::Status WriteProfile(GraphProfiler* profiler) {
    return profiler->WriteProfile();
  }
  // Blocks until `count` profiles were written, however long that takes.
  static void AwaitWrites(GraphProfiler* profiler, int count) {
    std::pair<GraphProfiler*, int> arg(profiler, count);
    absl::MutexLock lock(&profiler->write_mutex_);
    profiler->write_mutex_.Await(absl::Condition(
        +[](std::pair<GraphProfiler*, int>* arg) {
          return arg->first->write_count_ + 1 >= arg->second;
        },
        &arg));
  }
  static std::vector<TraceEvent> Events(GraphProfiler* profiler,
                                        TraceEvent::EventType type) {
    std::vector<TraceEvent> events;
    for (const TraceEvent& event : profiler->tracer_->trace_buffer()) {
      if (event.event_type == type) events.push_back(event);
    }
    return events;
  }
};

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_GRAPH_PROFILER_TEST_PEER_H_
