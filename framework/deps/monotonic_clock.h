#ifndef FRAMEWORK_DEPS_MONOTONIC_CLOCK_H_
#define FRAMEWORK_DEPS_MONOTONIC_CLOCK_H_

#include <memory>

#include "framework/deps/clock.h"

namespace orvanta {

// A clock that never goes back even when its raw clock does: while the raw
// time is below the largest time returned so far, that largest time is
// returned. Thread-safe.
class MonotonicClock : public Clock {
 public:
  // How often the raw clock went back, and by how much at most (seconds).
  // Null pointers are skipped.
  virtual void GetCorrectionMetrics(int* correction_count,
                                    double* max_correction) = 0;
  virtual void ResetCorrectionMetrics() = 0;

  // A clock over the real clock sharing one process-wide state with every
  // other synchronized clock: together they never return a time lower than
  // one any of them returned.
  static std::unique_ptr<MonotonicClock> CreateSynchronizedMonotonicClock();
  // A clock with a state of its own over `raw_clock`, which it borrows.
  static std::unique_ptr<MonotonicClock> CreateMonotonicClock(Clock* raw_clock);
};

}  // namespace orvanta

#endif  // FRAMEWORK_DEPS_MONOTONIC_CLOCK_H_
