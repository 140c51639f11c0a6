#include "thread/watchdog.h"

#include <atomic>
#include <memory>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "thread/closure.h"

namespace {

using util::functional::NewPermanentCallback;

// Long enough for a 1-second dog to count as expired: timeout plus slack.
constexpr absl::Duration kPastExpiry = absl::Milliseconds(5200);

// Checks see the clock as the previous check left it, as with the periodic
// checker: the first check after a pause only brings the clock up to date.
void CheckTwice() {
  WatchDog::CheckAlive();
  WatchDog::CheckAlive();
}

TEST(WatchDogTest, ExpiredDogsRunCallbacksAndPausedDogsNeverExpire) {
  WatchDog paused("paused", absl::Seconds(1));
  paused.Pause();
  int paused_calls = 0;
  paused.SetCallback(
      NewPermanentCallback<WatchDog*>([&](WatchDog*) { ++paused_calls; }));

  WatchDog counted("counted", absl::Seconds(1));
  int counted_calls = 0;
  counted.SetCallback(NewPermanentCallback<WatchDog*>([&](WatchDog* dog) {
    EXPECT_EQ(dog, &counted);
    ++counted_calls;
  }));

  // Destroys itself from its own callback, which must not block.
  auto* self_deleting = new WatchDog("self-deleting", absl::Seconds(1));
  int deleted = 0;
  self_deleting->SetCallback(NewPermanentCallback<WatchDog*>(
      [&deleted](WatchDog* dog) {
        ++deleted;
        delete dog;
      }));

  WatchDog alive("alive", absl::Seconds(30));
  absl::SleepFor(kPastExpiry);
  alive.Alive();
  CheckTwice();
  EXPECT_EQ(counted_calls, 1);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(paused_calls, 0);

  // After its callback a dog counts as alive again.
  WatchDog::CheckAlive();
  EXPECT_EQ(counted_calls, 1);
  EXPECT_EQ(paused_calls, 0);
}

TEST(WatchDogDeathTest, ExpiryWithoutCallbackEndsProcessWithDiagnostics) {
  EXPECT_DEATH(
      {
        WatchDog dog("stuck-worker", absl::Seconds(1));
        absl::SleepFor(kPastExpiry);
        CheckTwice();
      },
      "Watchdog: stuck-worker \\(pthread id: [0-9a-f]+, tid: [0-9]+\\) "
      "expired; Thread id [0-9]+ last called Alive\\(\\) [0-9]+s ago");
}

TEST(WatchDogDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(WatchDog("short", absl::Milliseconds(999)), "timeout");
  EXPECT_DEATH(
      {
        WatchDog dog("one-shot", absl::Seconds(5));
        struct OneShot : Callback1<WatchDog*> {
          void Run(WatchDog*) override {}
        };
        dog.SetCallback(new OneShot());
      },
      "callback should be NULL or repeatable");
}

}  // namespace
