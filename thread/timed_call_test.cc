/*
 * Tests TimedCall timing, re-arming, and destruction against the real timer thread, then
 * CancellableClosure reference counting and AddAfterHelper shutdown. Where a run is expected,
 * tests wait on notifications with generous timeouts rather than fixed sleeps.
 */
#include "thread/timed_call.h"

#include <atomic>
#include <memory>
#include <thread>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "thread/add_after_helper.h"
#include "thread/cancellable_closure.h"
#include "thread/closure.h"

namespace {

double WallTime(absl::Time time) {
  // Seconds since the Unix epoch, the unit TimedCall deadlines use.
  return absl::ToDoubleSeconds(time - absl::UnixEpoch());
}

double FromNow(absl::Duration delay) { return WallTime(absl::Now() + delay); }

TEST(TimedCallTest, RunAtRunsOnTimeAndOnce) {
  // Shared: the timer thread may still be inside Notify() when we return.
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto ran_at = std::make_shared<absl::Time>();
  auto ran = std::make_shared<absl::Notification>();
  const absl::Time due = absl::Now() + absl::Milliseconds(50);
  TimedCall::RunAt(WallTime(due), [=] {
    *ran_at = absl::Now();
    runs->fetch_add(1);
    ran->Notify();
  });
  ASSERT_TRUE(ran->WaitForNotificationWithTimeout(absl::Seconds(10)));
  // Loop runs a call only once absl::Now() is no earlier than its deadline, so the run cannot be
  // early.
  EXPECT_GE(*ran_at, due);
  EXPECT_LT(*ran_at - due, absl::Seconds(2));
  // Leaves time for a repeated run to show up before counting; the OneShot frees itself after one
  // run.
  absl::SleepFor(absl::Milliseconds(100));
  EXPECT_EQ(runs->load(), 1);
}

TEST(TimedCallTest, CallsWithEqualDeadlinesBothRun) {
  absl::Notification first, second;
  const double due = FromNow(absl::Milliseconds(20));
  TimedCall a, b;
  // Two equal deadlines exercise the tie handling in SiftUp and SiftDown; both calls must still
  // run.
  a.Set(due, [&first] { first.Notify(); });
  b.Set(due, [&second] { second.Notify(); });
  EXPECT_TRUE(first.WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_TRUE(second.WaitForNotificationWithTimeout(absl::Seconds(10)));
}

TEST(TimedCallTest, RearmedCallRunsAgainAndUnarmedCallEndsRan) {
  TimedCall call;
  std::atomic<int> runs{0};
  absl::Notification second_run;
  call.Set(FromNow(absl::Milliseconds(5)), [&] {
    runs.fetch_add(1);
    // This re-arm runs on the timer thread, where Set does not wait for the run in progress;
    // waiting there would never end.
    call.Set(FromNow(absl::Milliseconds(5)), [&] {
      runs.fetch_add(1);
      second_run.Notify();
    });
  });
  ASSERT_TRUE(second_run.WaitForNotificationWithTimeout(absl::Seconds(10)));
  // The second run did not re-arm: once it is over, the call ran.
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  // Polled because second_run is notified inside the function, before Loop marks the call -1 after
  // the run.
  while (call.deadline() != -1 && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  EXPECT_EQ(call.deadline(), -1);
  EXPECT_FALSE(call.armed());
  EXPECT_EQ(runs.load(), 2);
}

TEST(TimedCallTest, NonPositiveDeadlineOnlyReplacesFunction) {
  TimedCall call;
  bool ran = false;
  // A deadline of 0 only installs the function; the call stays at Stop and never runs.
  call.Set(0, [&ran] { ran = true; });
  EXPECT_EQ(call.deadline(), TimedCall::Stop);
  EXPECT_FALSE(call.armed());
  absl::SleepFor(absl::Milliseconds(20));
  EXPECT_FALSE(ran);
}

TEST(TimedCallTest, DestroyingDuringRunWaitsForIt) {
  auto call = std::make_unique<TimedCall>();
  absl::Notification running, release;
  std::atomic<bool> finished{false};
  call->Set(FromNow(absl::Milliseconds(1)), [&] {
    running.Notify();
    release.WaitForNotification();
    // The delay makes a destructor that returned without waiting see finished as false.
    absl::SleepFor(absl::Milliseconds(20));
    finished = true;
  });
  running.WaitForNotification();
  release.Notify();
  // Runs on this thread while the function holds the timer thread, so the destructor must wait for
  // the run.
  call.reset();
  EXPECT_TRUE(finished);
}

TEST(TimedCallTest, SelfDeletingCallDoesNotDisturbTimer) {
  auto* call = new TimedCall();
  auto deleted = std::make_shared<absl::Notification>();
  auto later = std::make_shared<absl::Notification>();
  call->Set(FromNow(absl::Milliseconds(1)), [call, deleted] {
    // The destructor runs on the timer thread and clears deadline_ptr, so Loop does not touch the
    // freed object.
    delete call;
    deleted->Notify();
  });
  ASSERT_TRUE(deleted->WaitForNotificationWithTimeout(absl::Seconds(10)));
  // A later call that still runs shows the timer thread survived the self-deletion.
  TimedCall::RunAt(FromNow(absl::Milliseconds(1)), [later] { later->Notify(); });
  EXPECT_TRUE(later->WaitForNotificationWithTimeout(absl::Seconds(10)));
}

TEST(CancellableClosureTest, RunsOnceWhoeverAsksFirst) {
  int runs = 0;
  std::thread::id ran_on;
  auto* wrapper = util::callback::CancellableClosure::New(
      util::functional::ToCallback([&] {
        ++runs;
        ran_on = std::this_thread::get_id();
      }));
  // Expects kRunInCaller to run the closure on the waiting thread, as the next check confirms.
  EXPECT_TRUE(wrapper->WaitUntil(
      util::callback::CancellableClosure::kForever,
      util::callback::CancellableClosure::kRunInCaller));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  wrapper->Unref();  // the waiting party's reference
  wrapper->Run();  // the other party: finds it done, drops the last reference
  EXPECT_EQ(runs, 1);
}

TEST(CancellableClosureTest, NeverRunWrapperFreesItsClosure) {
  auto token = std::make_shared<int>(0);
  auto* wrapper = util::callback::CancellableClosure::New(
      util::functional::ToCallback([token] {}));
  wrapper->Unref();
  // After one Unref the closure's copy of token still exists beside the test's.
  EXPECT_EQ(token.use_count(), 2);
  wrapper->Unref();
  // The last Unref frees the never-run closure and its capture.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(AddAfterHelperTest, ShutdownHandsOverPendingAndRefusesNewWork) {
  std::vector<absl::AnyInvocable<void() &&>> added;
  thread::AddAfterHelper helper(
      nullptr, [&added](absl::AnyInvocable<void() &&> fn) {
        added.push_back(std::move(fn));
      });
  bool due_in_an_hour = false;
  helper.ScheduleAddAfter(absl::Hours(1), util::functional::ToCallback(
                                              [&] { due_in_an_hour = true; }));
  // Shutdown is expected to hand the hour-away work to the add function at once.
  helper.ShutdownAndRunPendingImmediately();
  ASSERT_EQ(added.size(), 1u);
  std::move(added[0])();
  EXPECT_TRUE(due_in_an_hour);

  auto token = std::make_shared<int>(0);
  // Both scheduling forms are tried after shutdown; neither may reach the add function.
  helper.ScheduleAddAfterAt(absl::Now(), [token] {});
  helper.ScheduleAddAfter(absl::ZeroDuration(),
                          util::functional::ToCallback([token] {}));
  EXPECT_EQ(added.size(), 1u);
  EXPECT_EQ(token.use_count(), 1);  // refused work is freed, not kept
}

TEST(AddAfterHelperTest, DueWorkIsHandedOverOnTime) {
  absl::Notification added;
  thread::AddAfterHelper helper(
      nullptr, [&added](absl::AnyInvocable<void() &&> fn) {
        std::move(fn)();
        added.Notify();
      });
  // A 10 ms deadline must reach the add function well within the 10 s wait.
  helper.ScheduleAddAfterAt(absl::Now() + absl::Milliseconds(10), [] {});
  EXPECT_TRUE(added.WaitForNotificationWithTimeout(absl::Seconds(10)));
}

}  // namespace
