/*
 * Tests ThreadPool: strict order on one worker, the zero-thread fallback, draining at destruction,
 * freeing the work of a pool that never started or failed to start, caller-owned repeatable
 * closures, conditional submission, pending counts, early ScheduleAt times, the submitter's
 * context on workers, setters and their fatal misuse, and the per-worker watchdog. Notifications
 * hold workers so that the test knows what is still queued, and shared_ptr use counts show whether
 * a submitted callable was destroyed.
 */
#include "thread/thread_pool.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "gtest/gtest.h"
#include "thread/watchdog.h"

namespace {

// Notifications that workers use are declared before the pool: the pool's
// destructor joins the workers, so none can still be inside Notify().

// Waits until `done` holds, for at most 10 s.
template <typename F>
bool Eventually(F done) {
  // Polls every millisecond and returns false once the deadline passes with done() still false.
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  while (!done()) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(absl::Milliseconds(1));
  }
  return true;
}

TEST(ThreadPoolTest, OneWorkerRunsInSubmissionOrderWithoutOverlap) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Outlives the pool, whose destruction runs what is still queued.
  auto task = [&](int i) {
    // running is already nonzero only if another task call is still inside, which a single worker
    // must never allow.
    if (running.fetch_add(1) != 0) overlapped = true;
    order.push_back(i);  // only the one worker writes
    absl::SleepFor(absl::Microseconds(50));
    running.fetch_sub(1);
  };
  {
    ThreadPool pool("ordered", 1);
    // Queued before the workers start, then more while they run.
    for (int i = 0; i < 50; ++i) pool.Schedule([&task, i] { task(i); });
    ASSERT_TRUE(pool.StartWorkers().ok());
    for (int i = 50; i < 100; ++i) pool.Schedule([&task, i] { task(i); });
  }
  // All 100 ran, so destruction drained the queue before joining the worker.
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(ThreadPoolTest, ZeroThreadsFallsBackToOne) {
  absl::Notification ran;
  ThreadPool pool("zero", 0);
  EXPECT_EQ(pool.num_threads(), 1);
  ASSERT_TRUE(pool.StartWorkers().ok());
  pool.Schedule([&ran] { ran.Notify(); });
  EXPECT_TRUE(ran.WaitForNotificationWithTimeout(absl::Seconds(10)));
}

TEST(ThreadPoolTest, DestructionDrainsQueueAndDelayedWork) {
  std::atomic<int> ran{0};
  std::atomic<bool> delayed_ran{false};
  std::atomic<bool> at_ran{false};
  absl::Notification release;
  {
    ThreadPool pool("drain", 2);
    ASSERT_TRUE(pool.StartWorkers().ok());
    // Hold both workers so that the work below is still queued at shutdown.
    pool.Schedule([&release] { release.WaitForNotification(); });
    pool.Schedule([&release] { release.WaitForNotification(); });
    for (int i = 0; i < 100; ++i) pool.Schedule([&ran] { ran.fetch_add(1); });
    pool.ScheduleAfterForMigration(absl::Hours(1),
                                   [&delayed_ran] { delayed_ran = true; });
    pool.ScheduleAt(absl::Now() + absl::Hours(1), [&at_ran] { at_ran = true; });
    // At least the 100 counters; the two blockers may not have been taken yet, and the delayed
    // work is not counted.
    EXPECT_GE(pool.num_pending_closures(), 100);
    release.Notify();
  }
  // The one-hour delays did not hold destruction back: the queue drained and both delayed closures
  // ran early.
  EXPECT_EQ(ran.load(), 100);
  EXPECT_TRUE(delayed_ran);
  EXPECT_TRUE(at_ran);
}

TEST(ThreadPoolTest, NeverStartedPoolRunsNothingAndFreesItsWork) {
  auto token = std::make_shared<int>(0);
  bool ran = false;
  {
    ThreadPool pool("idle", 3);
    pool.Schedule([token, &ran] { ran = true; });
    pool.ScheduleAfterForMigration(absl::Hours(1),
                                   [token, &ran] { ran = true; });
    // Three owners: token itself, the queued callable and the delayed one.
    EXPECT_EQ(token.use_count(), 3);
  }
  EXPECT_FALSE(ran);
  // Back to one: the never-started pool destroyed both callables without running them.
  EXPECT_EQ(token.use_count(), 1);
}

// A closure the caller owns, counting its runs; the pool must never free it.
class CountingClosure : public Closure {
 public:
  CountingClosure() : Closure(base::kDefaultInit) {}
  // Repeatable, so the pool deletes it neither after a run nor when dropping it unrun.
  bool IsRepeatable() const override { return true; }
  void Run() override { runs.fetch_add(1); }
  std::atomic<int> runs{0};
};

TEST(ThreadPoolTest, RepeatableClosureRunsOncePerScheduleAndStaysTheCallers) {
  CountingClosure counting;  // outlives both pools
  {
    ThreadPool pool("repeat", 3);
    ASSERT_TRUE(pool.StartWorkers().ok());
    // The same object is queued 200 times and may run on several workers at once.
    for (int i = 0; i < 200; ++i) pool.ScheduleRepeatable(&counting);
  }
  // Exactly 200: each queue entry ran once.
  EXPECT_EQ(counting.runs.load(), 200);
  {
    // Dropped unrun, and not deleted: a delete of this stack object would
    // fail under the address sanitizer.
    ThreadPool idle("repeat_idle", 1);
    idle.ScheduleRepeatable(&counting);
  }
  EXPECT_EQ(counting.runs.load(), 200);
}

TEST(ThreadPoolTest, TryScheduleAndScheduleIfReadyToRun) {
  absl::Notification ran;
  absl::Notification tried;
  ThreadPool pool("ready", 2);
  auto token = std::make_shared<int>(0);
  // No worker waits yet: refused, and the callable is destroyed unrun.
  EXPECT_FALSE(pool.ScheduleIfReadyToRun([token] { ADD_FAILURE(); }));
  // A use count of 1 shows the refused callable was destroyed.
  EXPECT_EQ(token.use_count(), 1);

  ASSERT_TRUE(pool.StartWorkers().ok());
  // Both workers block in Get() soon after starting.
  ASSERT_TRUE(Eventually([&] {
    return pool.ScheduleIfReadyToRun([&ran] { ran.Notify(); });
  }));
  EXPECT_TRUE(ran.WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_TRUE(pool.TrySchedule([&tried] { tried.Notify(); }));
  EXPECT_TRUE(tried.WaitForNotificationWithTimeout(absl::Seconds(10)));
  // The largest int, which is the capacity of the unbounded queue.
  EXPECT_EQ(pool.queue_capacity(), 2147483647);
}

TEST(ThreadPoolTest, PendingCountExcludesRunningClosure) {
  absl::Notification started, release;
  ThreadPool pool("pending", 1);
  ASSERT_TRUE(pool.StartWorkers().ok());
  pool.Schedule([&] {
    started.Notify();
    release.WaitForNotification();
  });
  started.WaitForNotification();
  // The running closure has left the queue, so the count is 0.
  EXPECT_EQ(pool.num_pending_closures(), 0);
  pool.Schedule([] {});
  EXPECT_EQ(pool.num_pending_closures(), 1);
  release.Notify();
}

TEST(ThreadPoolTest, ScheduleAtBeforeEpochRunsPromptly) {
  absl::Notification ran;
  ThreadPool pool("early", 1);
  ASSERT_TRUE(pool.StartWorkers().ok());
  // Five hours before the epoch is raised to epoch + 1 s, already past, so it must run without
  // waiting.
  pool.ScheduleAt(absl::UnixEpoch() - absl::Hours(5), [&ran] { ran.Notify(); });
  EXPECT_TRUE(ran.WaitForNotificationWithTimeout(absl::Seconds(10)));
}

TEST(ThreadPoolTest, WorkRunsUnderSubmittersContext) {
  absl::Notification now_done, later_done;
  absl::Notification after_done;
  ThreadPool pool("context", 2);
  ASSERT_TRUE(pool.StartWorkers().ok());
  // This deadline marks the submitter's context; only equality with it is checked.
  const absl::Time deadline = absl::FromUnixSeconds(777);
  absl::Time now_seen, later_seen, after_seen;
  {
    base::WithContext with(base::ContextBuilder(base::CurrentContext())
                               .set_deadline(deadline)
                               .BuildValue());
    pool.Schedule([&] {
      now_seen = base::CurrentContext()->deadline();
      now_done.Notify();
    });
    pool.ScheduleAfterForMigration(absl::Milliseconds(1), [&] {
      later_seen = base::CurrentContext()->deadline();
      later_done.Notify();
    });
  }
  // The context's scope ended before these waits, possibly before either closure ran, so seeing
  // the deadline shows that each closure took the context at submission, the delayed one included.
  now_done.WaitForNotification();
  later_done.WaitForNotification();
  EXPECT_EQ(now_seen, deadline);
  EXPECT_EQ(later_seen, deadline);
  // The worker's own context is back after the work.
  pool.Schedule([&] {
    after_seen = base::CurrentContext()->deadline();
    after_done.Notify();
  });
  after_done.WaitForNotification();
  EXPECT_EQ(after_seen, absl::InfiniteFuture());
}

TEST(ThreadPoolTest, FailedStartIsReportedAndQueuedWorkIsFreed) {
  thread::Options options;
  // A stack too large to map, so the first worker's Start() fails.
  options.set_stack_size(size_t{1} << 46);
  auto token = std::make_shared<int>(0);
  {
    ThreadPool pool(options, "huge", 2);
    pool.Schedule([token] {});
    absl::Status status = pool.StartWorkers();
    EXPECT_FALSE(status.ok());
    // No worker started, so the message reports 0 of 2.
    EXPECT_NE(status.message().find("started 0 of 2 workers"),
              absl::string_view::npos)
        << status;
  }
  // The failed pool's destructor freed the queued callable unrun.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ThreadPoolTest, SettersApplyBeforeStart) {
  absl::Notification ran;
  ThreadPool pool("setters", 1);
  pool.SetStackSize(128 * 1024);
  pool.SetNiceLevel(1);
  pool.SetThreadNamePrefix("renamed");
  pool.SetWatchdogTimeout(30);
  // Null is accepted by both overloads and leaves no callback.
  pool.SetWatchdogCallback(static_cast<Closure*>(nullptr));
  pool.SetWatchdogCallback(static_cast<Callback1<WatchDog*>*>(nullptr));
  EXPECT_EQ(pool.thread_options().stack_size(), 128u * 1024);
  EXPECT_EQ(pool.thread_options().nice_priority_level(), 1);
  EXPECT_EQ(pool.thread_name_prefix(), "renamed");
  EXPECT_EQ(pool.watchdog_timeout(), 30);
  ASSERT_TRUE(pool.StartWorkers().ok());
  pool.Schedule([&ran] { ran.Notify(); });
  EXPECT_TRUE(ran.WaitForNotificationWithTimeout(absl::Seconds(10)));
}

TEST(ThreadPoolDeathTest, SettersAfterStartAndBadCallbacksAreFatal) {
  // Each block aborts with its CHECK's text: a setter after the start, a one-shot closure as the
  // watchdog callback, and a one-shot closure passed to ScheduleRepeatable.
  EXPECT_DEATH(
      {
        ThreadPool pool("late", 1);
        (void)pool.StartWorkers();
        pool.SetNiceLevel(1);
      },
      "!started_");
  EXPECT_DEATH(
      {
        ThreadPool pool("oneshot", 1);
        int runs = 0;
        pool.SetWatchdogCallback(
            static_cast<Closure*>(util::functional::ToCallback([&runs] {
              ++runs;
            })));
      },
      "IsRepeatable");
  EXPECT_DEATH(
      {
        ThreadPool pool("repeat_oneshot", 1);
        pool.ScheduleRepeatable(
            static_cast<Closure*>(util::functional::ToCallback([] {})));
      },
      "non-repeatable");
}

}  // namespace

namespace {

// A worker's dog measures one closure's run: a closure that runs past the
// timeout (plus slack) makes the pool's callback run with that worker's dog,
// while idle workers never expire.
TEST(ThreadPoolTest, WatchdogCatchesLongRunningClosure) {
  absl::Mutex mu;
  std::vector<std::string> expired;
  absl::Notification release;
  ThreadPool pool("watched", 2);
  pool.SetWatchdogTimeout(1);
  pool.SetWatchdogCallback(util::functional::NewPermanentCallback<WatchDog*>(
      [&](WatchDog* dog) {
        absl::MutexLock lock(&mu);
        expired.push_back(dog->name());
      }));
  ASSERT_TRUE(pool.StartWorkers().ok());
  pool.Schedule([&release] { release.WaitForNotification(); });
  // Far beyond the one-second timeout, while one worker stays inside its closure and the other
  // idles.
  absl::SleepFor(absl::Milliseconds(5300));
  WatchDog::CheckAlive();  // brings the checker's clock up to date
  WatchDog::CheckAlive();
  release.Notify();
  absl::MutexLock lock(&mu);
  // Exactly one expiry, the held worker's; the idle worker's dog is paused while it waits in
  // Get().
  ASSERT_EQ(expired.size(), 1u);
  // The dog's name is "ThreadPool worker " followed by the worker's registry name, which begins
  // with the prefix and a slash.
  EXPECT_EQ(expired[0].rfind("ThreadPool worker watched/", 0), 0u)
      << expired[0];
}

}  // namespace
