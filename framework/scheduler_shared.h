#ifndef FRAMEWORK_SCHEDULER_SHARED_H_
#define FRAMEWORK_SCHEDULER_SHARED_H_

#include <atomic>
#include <functional>

#include "absl/status/status.h"

namespace orvanta {
namespace internal {

// Run state shared by the scheduler and its queues. The flags are atomic:
// queues read them on executor threads without the scheduler's lock.
struct SchedulerShared {
  // The graph is stopping: a source whose invocation comes up is closed.
  std::atomic<bool> close_sources{false};
  // An error was recorded in this run; queues admit no new work.
  std::atomic<bool> error_seen{false};
  // Records an error on the graph and sets `error_seen`.
  std::function<void(const absl::Status&)> report_error;
};

}  // namespace internal
}  // namespace orvanta

#endif  // FRAMEWORK_SCHEDULER_SHARED_H_
