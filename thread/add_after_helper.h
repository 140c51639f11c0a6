#ifndef THREAD_ADD_AFTER_HELPER_H_
#define THREAD_ADD_AFTER_HELPER_H_

#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "thread/cancellable_closure.h"
#include "thread/closure.h"
#include "thread/executor.h"

namespace thread {

// Delayed submission: hands each callable to an add function when its time
// comes, or at once when the helper shuts down. A pool owns one, with its
// queue's append as the add function. Thread-safe.
class AddAfterHelper {
 public:
  using AddFunction =
      absl::AnyInvocable<void(absl::AnyInvocable<void() &&>)>;

  // `executor` (not owned) runs the timed hand-overs; null selects the
  // shared timer thread.
  AddAfterHelper(Executor* executor, AddFunction add);
  AddAfterHelper(const AddAfterHelper&) = delete;
  AddAfterHelper& operator=(const AddAfterHelper&) = delete;
  // Shuts down (handing everything over) if that was not done yet.
  ~AddAfterHelper();

  // After `delay`, gives the add function a callable that runs `closure`
  // (owned unless repeatable).
  void ScheduleAddAfter(absl::Duration delay, Closure* closure);
  // At `time`, gives `fn` to the add function.
  void ScheduleAddAfterAt(absl::Time time, absl::AnyInvocable<void() &&> fn);
  // Refuses new submissions and hands every pending one over now, on the
  // calling thread; a hand-over that the timer is running is waited for.
  void ShutdownAndRunPendingImmediately();

 private:
  // Null when refused (shut down).
  util::callback::CancellableClosure* AddTaskForCompletion(
      absl::AnyInvocable<void() &&> fn);
  void CompleteAndRemoveFromMap(int64_t sequence,
                                absl::AnyInvocable<void() &&> fn);

  absl::Mutex mu_;
  Executor* const executor_;
  AddFunction add_;
  int64_t next_sequence_ ABSL_GUARDED_BY(mu_) = 0;
  bool shut_down_ ABSL_GUARDED_BY(mu_) = false;
  absl::flat_hash_map<int64_t, util::callback::CancellableClosure*> pending_
      ABSL_GUARDED_BY(mu_);
};

}  // namespace thread

#endif  // THREAD_ADD_AFTER_HELPER_H_
