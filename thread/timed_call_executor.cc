/*
 * Adapts the process timer to the Executor interface: each scheduling method becomes a
 * TimedCall::RunAt on the timer thread, and immediate work uses the current time. Nothing is
 * queued here, so there is never a pending count or a ready queue to report.
 */
#include "thread/timed_call_executor.h"

#include <algorithm>
#include <utility>

#include "absl/time/clock.h"
#include "base/walltime.h"
#include "thread/timed_call.h"

namespace thread {
namespace {

// Timers need a positive deadline; earlier times mean "as soon as possible".
constexpr double kEarliestDeadline = 1.0;

double Deadline(absl::Time time) {
  // RunAt checks deadline > 0, so any time at or before the epoch becomes 1.0, a moment long past,
  // and the callable runs at once.
  return std::max(kEarliestDeadline, base::ToWallTime(time));
}

class TimedCallExecutor : public Executor {
 public:
  void Schedule(absl::AnyInvocable<void() &&> fn) override {
    ScheduleAt(absl::Now(), std::move(fn));
  }
  bool TrySchedule(absl::AnyInvocable<void() &&> fn) override {
    ScheduleAt(absl::Now(), std::move(fn));
    return true;
  }
  // There is no ready queue to hand work to, so this always declines.
  bool ScheduleIfReadyToRun(absl::AnyInvocable<void() &&>) override {
    return false;
  }
  void ScheduleAfterForMigration(absl::Duration delay,
                                 absl::AnyInvocable<void() &&> fn) override {
    ScheduleAt(absl::Now() + delay, std::move(fn));
  }
  void ScheduleAt(absl::Time time, absl::AnyInvocable<void() &&> fn) override {
    TimedCall::RunAt(Deadline(time), std::move(fn));
  }
  int num_pending_closures() const override { return 0; }
};

}  // namespace

Executor* SingletonTimedCallExecutor() {
  static auto* executor = new TimedCallExecutor();
  return executor;
}

}  // namespace thread
