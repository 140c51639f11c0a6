#ifndef THREAD_EXECUTOR_H_
#define THREAD_EXECUTOR_H_

#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"
#include "absl/types/span.h"

namespace thread {

// Runs callables on threads of its own. Implementations are thread-safe.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `fn` as soon as a thread is free.
  virtual void Schedule(absl::AnyInvocable<void() &&> fn) = 0;
  // Schedules each element in span order, moving it out.
  virtual void ScheduleMany(absl::Span<absl::AnyInvocable<void() &&>> fns);
  // Accepts `fn` only if it can be queued without waiting; false means it
  // was destroyed unrun.
  virtual bool TrySchedule(absl::AnyInvocable<void() &&> fn) = 0;
  // Accepts `fn` only if an idle thread can take it at once; false as above.
  virtual bool ScheduleIfReadyToRun(absl::AnyInvocable<void() &&> fn) = 0;
  virtual void ScheduleAfterForMigration(absl::Duration delay,
                                         absl::AnyInvocable<void() &&> fn) = 0;
  virtual void ScheduleAt(absl::Time time,
                          absl::AnyInvocable<void() &&> fn) = 0;
  // Accepted and not yet taken by a thread.
  virtual int num_pending_closures() const = 0;

  // The calling thread's current-executor slot; pool workers store their pool.
  static Executor** CurrentExecutorPointerInternal();
};

}  // namespace thread

#endif  // THREAD_EXECUTOR_H_
