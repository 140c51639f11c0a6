/*
 * Adapts util::Clock::RealClock() to the Clock interface and hands out one process-wide instance
 * that is never deleted.
 */
#include "framework/deps/clock.h"

#include "compat/log/log.h"
#include "util/time/clock.h"

namespace orvanta {
namespace {

// The process's one real-time clock, util::Clock::RealClock(), seen through
// this interface.
class RealTimeClock : public Clock {
 public:
  ~RealTimeClock() override {
    LOG(FATAL) << "RealTimeClock should never be destroyed";
  }
  absl::Time TimeNow() override { return util::Clock::RealClock()->TimeNow(); }
  void Sleep(absl::Duration d) override { util::Clock::RealClock()->Sleep(d); }
  void SleepUntil(absl::Time wakeup_time) override {
    util::Clock::RealClock()->SleepUntil(wakeup_time);
  }
};

}  // namespace

Clock::~Clock() = default;

Clock* Clock::RealClock() {
  // Heap-allocated through a function-local static, so it is made once even under concurrent first
  // calls and never deleted, and the fatal destructor never runs.
  static RealTimeClock* clock = new RealTimeClock;
  return clock;
}

}  // namespace orvanta
