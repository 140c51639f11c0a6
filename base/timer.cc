/*
 * Computes the cycle-clock conversion factors once and stores them in CycleTimerRoot's statics,
 * where the accessors read them.
 */
#include "base/timer.h"

#include "absl/base/internal/cycleclock.h"
#include "base/once.h"
#include "compat/log/check.h"

std::atomic<std::uint32_t> CycleTimerRoot::once_{0};
double CycleTimerRoot::cycles_per_second_ = 0;
double CycleTimerRoot::seconds_per_cycle_ = 0;
double CycleTimerRoot::cycles_per_ms_ = 0;
double CycleTimerRoot::ms_per_cycle_ = 0;
double CycleTimerRoot::cycles_per_usec_ = 0;
double CycleTimerRoot::usec_per_cycle_ = 0;

void CycleTimerRoot::Init() {
  // Skips the once call after the first Init has finished.
  if (once_.load(std::memory_order_acquire) != kTavoroOnceDone) {
    TavoroOnceInternalInit(&once_, ProtectedInit, nullptr, nullptr, 0);
  }
}

void CycleTimerRoot::ProtectedInit() {
  // The cycle clock counts the unscaled counter at half rate.
  const double cps = absl::base_internal::CycleClock::Frequency();
  // Every factor divides by cps, so zero must stop here. For example, 2e9 gives 2e6 cycles per ms
  // and 5e-4 microseconds per cycle.
  CHECK(cps > 0.0);
  cycles_per_second_ = cps;
  seconds_per_cycle_ = static_cast<double>(1.0L / cps);
  cycles_per_ms_ = cps / 1000;
  ms_per_cycle_ = 1000 / cps;
  cycles_per_usec_ = cps / 1000000;
  usec_per_cycle_ = 1000000 / cps;
}
