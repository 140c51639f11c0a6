/*
 * Drives the watchdog and the hang detector on simulated time. FakeClock advances only when told
 * to, and it lets a test wait until the watchdog thread has seen the current time, so a test can
 * show that nothing fired before a deadline without sleeping. Calls and RecordingEvent collect
 * callbacks from the watchdog thread under a mutex and wait in real time, up to ten seconds, for
 * them to arrive. The cases cover when the watchdog reports, which settings are refused, when a
 * detector arms, and what a hang logs or crashes.
 */
#include <atomic>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/captured_log.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "mobile_acceleration/support_library/hang_detection.h"
#include "mobile_acceleration/support_library/watchdog.h"
#include "util/time/clock.h"

namespace acceleration {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Time moves only when the test advances it.
class FakeClock : public util::Clock {
 public:
  absl::Time TimeNow() override {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  void Advance(absl::Duration d) {
    absl::MutexLock lock(&mu_);
    now_ += d;
  }
  // Sleeping only moves the fake time forward, so nothing actually blocks.
  void Sleep(absl::Duration d) override { Advance(d); }
  void SleepUntil(absl::Time t) override {
    absl::MutexLock lock(&mu_);
    // Never moves time backwards: a target already passed leaves now_ as it is.
    if (t > now_) now_ = t;
  }
  // Polls in short real waits so that Advance from another thread wakes it.
  bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                         absl::Time deadline) override {
    // mu must be held on entry, as its AwaitWithTimeout requires; cond is checked again after each
    // wait of at most one real millisecond.
    while (!cond.Eval()) {
      {
        absl::MutexLock lock(&mu_);
        // A deadline equal to the fake time counts as reached, so advancing exactly to a deadline
        // times out.
        if (now_ >= deadline) return false;
        // Recorded only while the deadline is still ahead, and this is what AwaitWaiterUpToDate
        // waits for.
        waiter_saw_ = now_;
      }
      mu->AwaitWithTimeout(cond, absl::Milliseconds(1));
    }
    return true;
  }
  // Returns once a waiter has seen the current time and found its deadline
  // still ahead: nothing it waits for can fire before the next Advance.
  void AwaitWaiterUpToDate() {
    absl::MutexLock lock(&mu_);
    auto up_to_date = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return waiter_saw_ == now_;
    };
    // Blocks until a waiter records the current time; because waiter_saw_ starts in the infinite
    // past, this also waits for the first waiter to arrive.
    mu_.Await(absl::Condition(&up_to_date));
  }

 private:
  absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_) = absl::FromUnixSeconds(1000);
  absl::Time waiter_saw_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
};

// Records the callback states; thread-safe.
class Calls {
 public:
  WatchdogInterface::Callback Callback() {
    return [this](WatchdogInterface::CallbackState state) {
      absl::MutexLock lock(&mu_);
      states_.push_back(state);
    };
  }
  std::vector<WatchdogInterface::CallbackState> Seen() {
    absl::MutexLock lock(&mu_);
    return states_;
  }
  // Waits (in real time) until at least `n` calls arrived.
  std::vector<WatchdogInterface::CallbackState> WaitFor(size_t n) {
    absl::MutexLock lock(&mu_);
    auto enough = [&] { return states_.size() >= n; };
    // After ten real seconds it returns whatever arrived, even if that is fewer than n, and leaves
    // the caller's expectation to fail.
    mu_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(10));
    return states_;
  }

 private:
  absl::Mutex mu_;
  std::vector<WatchdogInterface::CallbackState> states_ ABSL_GUARDED_BY(mu_);
};

TEST(WatchdogTest, FiresOnceWhenTheDeadlinePasses) {
  FakeClock clock;
  auto watchdog = CreateWatchdog(&clock);
  Calls calls;
  watchdog->Watch(absl::Milliseconds(100), calls.Callback());
  // The clock starts at 1000 s, so the deadline falls 100 ms later, and 99 ms leaves it 1 ms
  // ahead.
  clock.Advance(absl::Milliseconds(99));
  // Once the waiter has seen the advanced time and gone back to waiting, an empty list shows that
  // the callback did not fire early.
  clock.AwaitWaiterUpToDate();
  EXPECT_TRUE(calls.Seen().empty());
  // Reaching the deadline exactly is enough to fire.
  clock.Advance(absl::Milliseconds(1));
  EXPECT_THAT(calls.WaitFor(1),
              testing::ElementsAre(WatchdogInterface::CallbackState::kTimeout));
  // Callbacks run under the watchdog's lock, and the timeout replaced the
  // callback with a no-op: Stop finds nothing more to report.
  watchdog->Stop();
  EXPECT_EQ(calls.Seen().size(), 1u);
}

TEST(WatchdogTest, StageThatEndsInTimeIsNotReported) {
  FakeClock clock;
  auto watchdog = CreateWatchdog(&clock);
  Calls calls;
  // Each watch is stopped 50 ms into its 100 ms window; the fake time ends 150 ms in, at or past
  // the first two watches' deadlines.
  for (int i = 0; i < 3; ++i) {
    watchdog->Watch(absl::Milliseconds(100), calls.Callback());
    clock.Advance(absl::Milliseconds(50));
    watchdog->Stop();
  }
  EXPECT_TRUE(calls.Seen().empty());
  // A new watch far past the stopped ones' deadlines: the watchdog wakes and
  // waits again without reporting the old ones.
  Calls later;
  watchdog->Watch(absl::Seconds(20), later.Callback());
  // Ten seconds in is past every stopped deadline but short of the new 20 s one.
  clock.Advance(absl::Seconds(10));
  clock.AwaitWaiterUpToDate();
  EXPECT_TRUE(calls.Seen().empty());
  EXPECT_TRUE(later.Seen().empty());
  watchdog->Stop();
  EXPECT_TRUE(later.Seen().empty());
}

TEST(WatchdogTest, OverrunIsReportedExactlyOnceEitherWay) {
  FakeClock clock;
  auto watchdog = CreateWatchdog(&clock);
  Calls calls;
  watchdog->Watch(absl::Milliseconds(10), calls.Callback());
  // Advancing exactly to the 10 ms deadline makes the watch due at once.
  clock.Advance(absl::Milliseconds(10));
  // Races the watchdog thread for the armed callback; whichever wins, the
  // report is in when Stop returns and the other finds a no-op.
  watchdog->Stop();
  EXPECT_EQ(calls.Seen().size(), 1u);
}

TEST(WatchdogTest, NewWatchAfterAnEarlyStopKeepsItsOwnDeadline) {
  FakeClock clock;
  auto watchdog = CreateWatchdog(&clock);
  Calls first, second;
  watchdog->Watch(absl::Milliseconds(10), first.Callback());
  watchdog->Stop();
  // Starts at the same fake time as the stopped watch, with a deadline 100 ms away.
  watchdog->Watch(absl::Milliseconds(100), second.Callback());
  clock.Advance(absl::Milliseconds(50));  // past the first deadline only
  clock.AwaitWaiterUpToDate();
  EXPECT_TRUE(second.Seen().empty());
  clock.Advance(absl::Milliseconds(50));
  // The second 50 ms reaches the second watch's own deadline.
  EXPECT_EQ(second.WaitFor(1).size(), 1u);
  EXPECT_TRUE(first.Seen().empty());
  watchdog->Stop();
}

// "At once": simulated time never moves here, so a destruction that waited
// for a deadline would never return.
TEST(WatchdogTest, DestroyingAWatchdogReturnsAtOnce) {
  FakeClock clock;
  const absl::Time start = clock.TimeNow();
  CreateWatchdog(&clock).reset();  // unused: no thread to end
  auto watchdog = CreateWatchdog(&clock);
  Calls calls;
  // An hour that never passes on the fake clock.
  watchdog->Watch(absl::Hours(1), calls.Callback());
  clock.AwaitWaiterUpToDate();  // the watchdog thread waits for the deadline
  watchdog.reset();
  EXPECT_EQ(clock.TimeNow(), start);
  EXPECT_TRUE(calls.Seen().empty());
}

TEST(CheckHangDetectionSupportTest, RejectsWhatCannotBeHonoured) {
  struct Case {
    const char* settings;
    const char* error;  // empty: accepted
  };
  // Percentages 0 and 100 are the inclusive bounds; 101 and -1 fall outside them.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"compilation_hang_detection { crash_trigger_percentage: 0 } "
            "execution_hang_detection { crash_trigger_percentage: 100 }",
            ""},
           {"compilation_hang_detection { behaviour: HANG_DETECTION_ABANDON_THREAD } "
            "execution_hang_detection { behaviour: HANG_DETECTION_ABANDON_THREAD }",
            "Requested HANG_DETECTION_ABANDON_THREAD for compilation, which is "
            "not (yet) supported"},
           {"execution_hang_detection { behaviour: HANG_DETECTION_ABANDON_THREAD }",
            "Requested HANG_DETECTION_ABANDON_THREAD for execution, which is "
            "not (yet) supported"},
           {"compilation_hang_detection { crash_trigger_percentage: 101 }",
            "Requested invalid compilation crash_trigger_percentage 101"},
           {"execution_hang_detection { crash_trigger_percentage: -1 }",
            "Requested invalid execution crash_trigger_percentage -1"},
       }) {
    SCOPED_TRACE(c.settings);
    Acceleration acceleration;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        c.settings, acceleration.mutable_tflite_settings()));
    const absl::Status status = CheckHangDetectionSupport(acceleration);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      // Compares the code and the message together, so the exact wording is part of the check.
      EXPECT_EQ(status, absl::InvalidArgumentError(c.error));
    }
  }
}

class RecordingEvent : public StartedEvent {
 public:
  void End(const EventResults&) override {}
  // Called from the watchdog thread, hence the lock.
  void Hang(bool crash, int32_t timeout_ms) override {
    absl::MutexLock lock(&mu_);
    hangs_.push_back({crash, timeout_ms});
  }
  std::vector<std::pair<bool, int32_t>> WaitForHang() {
    absl::MutexLock lock(&mu_);
    auto any = [&] { return !hangs_.empty(); };
    // Returns after ten real seconds even if no hang came, so an empty result fails the caller's
    // expectation.
    mu_.AwaitWithTimeout(absl::Condition(&any), absl::Seconds(10));
    return hangs_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::pair<bool, int32_t>> hangs_ ABSL_GUARDED_BY(mu_);
};

// Builds an Acceleration whose statistics id prints as ns::id in hang messages, with the given
// text merged into its tflite_settings.
Acceleration Settings(const std::string& tflite_settings) {
  Acceleration acceleration;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(model_identifier_for_statistics {
             model_namespace: "ns"
             model { model_id: "id" }
           })pb",
      &acceleration));
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      tflite_settings, acceleration.mutable_tflite_settings()));
  return acceleration;
}

TEST(ScopedHangDetectorTest, ArmsOnlyForDelegatedRunsWithDetection) {
  FakeClock clock;
  auto watchdog = CreateWatchdog(&clock);
  RecordingEvent event;
  using Stage = ScopedHangDetector::Stage;
  struct Case {
    const char* settings;
    Stage stage;
    bool armed;
  };
  // In order: no delegate; a delegate with no detection settings; detection turned off; execution
  // detection on the compilation stage; execution detection on the execution stage.
  for (const Case& c : std::vector<Case>{
           {"delegate: DELEGATE_NONE execution_hang_detection { behaviour: "
            "HANG_DETECTION_CRASH_PROCESS }",
            Stage::kExecution, false},
           {"delegate: GPU", Stage::kExecution, false},
           {"delegate: GPU execution_hang_detection { behaviour: HANG_DETECTION_NONE }",
            Stage::kExecution, false},
           {"delegate: GPU execution_hang_detection { behaviour: "
            "HANG_DETECTION_LOG_ONLY }",
            Stage::kCompilation, false},
           {"delegate: GPU execution_hang_detection { behaviour: "
            "HANG_DETECTION_LOG_ONLY }",
            Stage::kExecution, true},
       }) {
    SCOPED_TRACE(c.settings);
    // Built and destroyed in each iteration while the fake time never advances, so no armed watch
    // can fire.
    ScopedHangDetector detector(watchdog.get(), Settings(c.settings), c.stage,
                                &event);
    EXPECT_EQ(detector.armed(), c.armed);
  }
}

TEST(ScopedHangDetectorTest, HangIsLoggedAndReportedWithoutCrashAtZeroPercent) {
  base::CapturedLog log;
  FakeClock clock;
  auto watchdog = CreateWatchdog(&clock);
  RecordingEvent event;
  {
    ScopedHangDetector detector(
        watchdog.get(),
        Settings("delegate: NNAPI execution_hang_detection { behaviour: "
                 "HANG_DETECTION_CRASH_PROCESS crash_trigger_percentage: 0 "
                 "hang_timeout_ms: 5 }"),
        ScopedHangDetector::Stage::kExecution, &event);
    // Reaching the 5 ms timeout fires the watch; at 0 percent the draw, which is at least 1, never
    // crashes.
    clock.Advance(absl::Milliseconds(5));
    EXPECT_THAT(event.WaitForHang(),
                testing::ElementsAre(std::make_pair(false, 5)));
  }
  // An empty accelerator name shows as unspecified, and the stage name appears capitalised.
  EXPECT_THAT(log.lines(),
              Contains("E Execution of ns::id on NNAPI:unspecified is taking "
                       "longer than 5 ms, probably due to a driver hang"));
}

TEST(ScopedHangDetectorDeathTest, FullPercentageEndsTheProcess) {
  // The threadsafe style re-executes the test binary for the death test instead of only forking,
  // as gtest advises when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // At 99 percent the draw from 1 to 99 is always at most 99, so the hang always crashes; the
  // ten-second real sleep keeps the block alive until the watchdog thread aborts it.
  EXPECT_DEATH(
      {
        FakeClock clock;
        auto watchdog = CreateWatchdog(&clock);
        RecordingEvent event;
        ScopedHangDetector detector(
            watchdog.get(),
            Settings("delegate: GPU compilation_hang_detection { behaviour: "
                     "HANG_DETECTION_CRASH_PROCESS crash_trigger_percentage: "
                     "99 hang_timeout_ms: 7 }"),
            ScopedHangDetector::Stage::kCompilation, &event);
        clock.Advance(absl::Milliseconds(7));
        absl::SleepFor(absl::Seconds(10));
      },
      "Forcing crash because Compilation of ns::id on GPU timed out after 7 ms");
}

}  // namespace
}  // namespace acceleration
