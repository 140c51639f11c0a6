#ifndef UTIL_TIME_CLOCK_H_
#define UTIL_TIME_CLOCK_H_

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace util {

// A source of time with sleeping and deadline waits, so code can take a
// clock and be driven by a simulated one elsewhere.
class Clock {
 public:
  // The process-wide clock on real time; never destroyed. Thread-safe.
  static Clock* RealClock();

  virtual ~Clock();
  virtual absl::Time TimeNow() = 0;
  virtual void Sleep(absl::Duration d) = 0;
  virtual void SleepUntil(absl::Time wakeup_time) = 0;
  // With `mu` held, waits until `cond` holds or `deadline` passes; true when
  // `cond` holds.
  virtual bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                                 absl::Time deadline) = 0;
};

}  // namespace util

#endif  // UTIL_TIME_CLOCK_H_
