#include "framework/deps/clock.h"

#include "absl/time/clock.h"
#include "compat/log/log.h"

namespace orvanta {
namespace {

class RealTimeClock : public Clock {
 public:
  ~RealTimeClock() override {
    LOG(FATAL) << "RealTimeClock should never be destroyed";
  }
  absl::Time TimeNow() override { return absl::Now(); }
  void Sleep(absl::Duration d) override { absl::SleepFor(d); }
  void SleepUntil(absl::Time wakeup_time) override {
    absl::Duration d = wakeup_time - TimeNow();
    if (d > absl::ZeroDuration()) Sleep(d);
  }
};

}  // namespace

Clock::~Clock() = default;

Clock* Clock::RealClock() {
  static RealTimeClock* clock = new RealTimeClock;
  return clock;
}

}  // namespace orvanta
