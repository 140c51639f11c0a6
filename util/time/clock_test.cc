/*
 * Checks that concurrent first calls to RealClock all get the same non-null clock. It also checks
 * that the clock's sleeps and deadline waits behave on real time.
 */
#include "util/time/clock.h"

#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace util {
namespace {

TEST(RealClockTest, OneClockForAllThreads) {
  std::vector<Clock*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads race on the first call, and each writes only its own slot, so the vector needs
    // no lock.
    threads.emplace_back([&seen, i] { seen[i] = Clock::RealClock(); });
  }
  for (auto& t : threads) t.join();
  for (Clock* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST(RealClockTest, SleepAndDeadlines) {
  Clock* clock = Clock::RealClock();
  absl::Time before = clock->TimeNow();
  clock->SleepUntil(before - absl::Hours(1));  // Past: returns at once.
  EXPECT_LT(clock->TimeNow() - before, absl::Seconds(1));
  clock->Sleep(absl::Milliseconds(20));
  EXPECT_GE(clock->TimeNow() - before, absl::Milliseconds(20));
  clock->SleepUntil(clock->TimeNow() + absl::Milliseconds(10));

  absl::Mutex mu;
  bool ready = false;
  absl::MutexLock lock(&mu);
  // Nothing sets ready while the lock is held, so the wait runs out its 10 ms and returns false.
  // Once ready is true, the condition holds at once despite the hour-long deadline.
  EXPECT_FALSE(clock->AwaitWithDeadline(&mu, absl::Condition(&ready),
                                        clock->TimeNow() + absl::Milliseconds(10)));
  ready = true;
  EXPECT_TRUE(clock->AwaitWithDeadline(&mu, absl::Condition(&ready),
                                       clock->TimeNow() + absl::Hours(1)));
}

}  // namespace
}  // namespace util
