#ifndef THREAD_TIMED_CALL_H_
#define THREAD_TIMED_CALL_H_

#include <cstddef>

#include "absl/functional/any_invocable.h"

// A re-armable call that the process-wide timer thread ("timedcall") runs when
// its deadline passes. Deadlines are wall-clock seconds since the Unix epoch.
// Calls run one at a time in deadline order, never under the timer's lock, so
// a function may re-arm or destroy its own call.
class TimedCall {
 public:
  // Deadline of a call that is not armed.
  static constexpr double Stop = -2;
  // Flag of Set(): do not wait for a run of this call in progress.
  static constexpr int kDontWait = 1;

  TimedCall() = default;
  TimedCall(const TimedCall&) = delete;
  TimedCall& operator=(const TimedCall&) = delete;
  // Disarms; off the timer thread, first waits for a run in progress.
  ~TimedCall();

  // Replaces the function and, when `deadline` > 0, arms the call for it
  // (re-arming an armed call). Unless `flags` has kDontWait, waits for a run
  // of this call in progress on another thread.
  void Set(double deadline, absl::AnyInvocable<void() &&> fn, int flags = 0);

  // > 0: armed; 0: running; -1: ran and was not re-armed; Stop: not armed.
  double deadline() const;
  bool armed() const;

  // Runs `fn` once at `deadline` (> 0) on the timer thread.
  static void RunAt(double deadline, absl::AnyInvocable<void() &&> fn);

 private:
  friend struct TimerState;

  double deadline_ = Stop;
  absl::AnyInvocable<void() &&> fn_;
  size_t heap_index_ = static_cast<size_t>(-1);
  bool armed_ = false;
};

#endif  // THREAD_TIMED_CALL_H_
