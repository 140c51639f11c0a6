/*
 * Tests the real clock against absl::Now and the monotonic clock against a raw clock moved by
 * hand: holding time while the raw clock is behind, counting corrections, sleeping through the raw
 * clock, and keeping synchronized clocks ordered against each other.
 */
#include <memory>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "framework/deps/clock.h"
#include "framework/deps/monotonic_clock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

// A raw clock the test moves by hand.
class ManualClock : public Clock {
 public:
  absl::Time TimeNow() override {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  // Sleep and SleepUntil jump the time instead of waiting, so MonotonicClock's sleep loop ends as
  // soon as the raw time reaches the wake-up time.
  void Sleep(absl::Duration d) override { Set(TimeNow() + d); }
  void SleepUntil(absl::Time t) override {
    if (t > TimeNow()) Set(t);
  }
  void Set(absl::Time t) {
    absl::MutexLock lock(&mu_);
    now_ = t;
  }

 private:
  absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_) = absl::FromUnixSeconds(1000);
};

TEST(RealClockTest, IsWallTimeAndSleeps) {
  Clock* clock = Clock::RealClock();
  EXPECT_EQ(clock, Clock::RealClock());
  const absl::Time start = clock->TimeNow();
  EXPECT_LT(absl::AbsDuration(start - absl::Now()), absl::Seconds(5));
  clock->SleepUntil(start + absl::Milliseconds(5));
  clock->SleepUntil(start - absl::Seconds(1));  // in the past: returns
  EXPECT_GE(clock->TimeNow() - start, absl::Milliseconds(5));
}

TEST(MonotonicClockTest, HoldsTimeWhileRawClockIsBehind) {
  ManualClock raw;
  std::unique_ptr<MonotonicClock> clock =
      MonotonicClock::CreateMonotonicClock(&raw);
  const absl::Time t0 = raw.TimeNow();
  EXPECT_EQ(clock->TimeNow(), t0);
  // Raw clock 5s behind max_time: the clock returns t0, and this is a correction of max_time - raw
  // = 5s.
  raw.Set(t0 - absl::Seconds(5));
  EXPECT_EQ(clock->TimeNow(), t0);
  raw.Set(t0 - absl::Seconds(2));  // behind, but not a new step back
  EXPECT_EQ(clock->TimeNow(), t0);
  raw.Set(t0 + absl::Seconds(1));
  EXPECT_EQ(clock->TimeNow(), t0 + absl::Seconds(1));

  int count = 0;
  double max_correction = 0;
  clock->GetCorrectionMetrics(&count, &max_correction);
  // Only the t0-5 read counted: t0-2 was not below the previous raw time t0-5, and t0+1 was ahead
  // of max_time.
  EXPECT_EQ(count, 1);
  EXPECT_DOUBLE_EQ(max_correction, 5.0);
  // Null outputs are skipped, not written.
  clock->GetCorrectionMetrics(nullptr, nullptr);
  clock->ResetCorrectionMetrics();
  clock->GetCorrectionMetrics(&count, &max_correction);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(max_correction, 0.0);

  // Sleeping waits for the monotonic time, through the raw clock.
  raw.Set(t0 - absl::Seconds(3));
  // The target is max_time t0+1 plus 1s, so t0+2; the raw clock's SleepUntil jumps from t0-3 to
  // t0+2, which ends the loop.
  clock->Sleep(absl::Seconds(1));
  EXPECT_EQ(clock->TimeNow(), t0 + absl::Seconds(2));
}

TEST(MonotonicClockTest, SynchronizedClocksNeverGoBackToEachOther) {
  std::unique_ptr<MonotonicClock> a =
      MonotonicClock::CreateSynchronizedMonotonicClock();
  std::unique_ptr<MonotonicClock> b =
      MonotonicClock::CreateSynchronizedMonotonicClock();
  absl::Time last = absl::InfinitePast();
  for (int i = 0; i < 10000; ++i) {
    absl::Time now = (i % 2 == 0 ? a : b)->TimeNow();
    ASSERT_GE(now, last);
    last = now;
  }
  // Destroying synchronized clocks leaves the shared state usable.
  a.reset();
  // The shared state is not deleted with a synchronized clock, so a new clock starts at or after
  // the last time returned.
  EXPECT_GE(MonotonicClock::CreateSynchronizedMonotonicClock()->TimeNow(),
            last);
}

}  // namespace
}  // namespace orvanta
