#ifndef FRAMEWORK_DEPS_CLOCK_H_
#define FRAMEWORK_DEPS_CLOCK_H_

#include "absl/time/time.h"

namespace orvanta {

// A source of absolute time that can also wait. Implementations are
// thread-safe.
class Clock {
 public:
  virtual ~Clock();
  virtual absl::Time TimeNow() = 0;
  virtual void Sleep(absl::Duration d) = 0;
  virtual void SleepUntil(absl::Time wakeup_time) = 0;

  // The process's wall clock; created on first use, never destroyed.
  static Clock* RealClock();
};

}  // namespace orvanta

#endif  // FRAMEWORK_DEPS_CLOCK_H_
