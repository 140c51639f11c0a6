/*
 * Provides the process-wide real-time Clock. The clock is a RealTimeClock that forwards to
 * absl::Now, absl::SleepFor and Mutex::AwaitWithDeadline. RealClock creates it lazily on first use
 * and never frees it.
 */
#include "util/time/clock.h"

#include <atomic>
#include <cstdint>

#include "base/once.h"
#include "compat/log/log.h"

namespace util {
namespace {

class RealTimeClock : public Clock {
 public:
  // Every caller shares the one pointer RealClock returns, so destroying this object is fatal.
  ~RealTimeClock() override {
    LOG(FATAL) << "RealTimeClock should never be destroyed";
  }
  absl::Time TimeNow() override { return absl::Now(); }
  void Sleep(absl::Duration d) override { absl::SleepFor(d); }
  void SleepUntil(absl::Time wakeup_time) override {
    // A wakeup time already past gives a zero or negative duration, and the call returns without
    // sleeping.
    absl::Duration d = wakeup_time - TimeNow();
    if (d > absl::ZeroDuration()) Sleep(d);
  }
  bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                         absl::Time deadline) override {
    return mu->AwaitWithDeadline(cond, deadline);
  }
};

std::atomic<std::uint32_t> real_clock_once{0};
Clock* real_clock = nullptr;

void CreateRealClock() { real_clock = new RealTimeClock; }

}  // namespace

Clock::~Clock() = default;

Clock* Clock::RealClock() {
  // Once the flag reads kTavoroOnceDone, the created clock is returned without the init call.
  if (real_clock_once.load(std::memory_order_acquire) != kTavoroOnceDone) {
    TavoroOnceInternalInitSchedCoopAndKernel(&real_clock_once, CreateRealClock);
  }
  return real_clock;
}

}  // namespace util
