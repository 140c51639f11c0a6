#include <sched.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/fiber/fiber-internal.h"
#include "thread/fiber/fiber.h"
#include "thread/fiber/internal/fiber-thread-pool.h"

namespace thread {

class FiberThreadPoolPeer {
 public:
  // Keeps MaybeSpawnPeriodicReleaseThread from starting a reaper, so that a
  // test runs the passes itself.
  static void PretendReaperRuns(CommonFiberThreadPool* pool) {
    pool->periodic_release_thread_running_.store(true);
  }
  static void MakeActive(CommonFiberThreadPool* pool,
                         CommonFiberThread* thread) {
    pool->UpdateThreadActiveLocked(thread, /*active=*/true);
  }
};

namespace {

// The pool tests' stack class: 64 KiB, the default fiber stack.
constexpr int kPoolTestClass = 4;

// Flags that pool threads read while the test writes them.
template <typename T>
class ScopedPoolFlag {
 public:
  ScopedPoolFlag(T* flag, T value) : flag_(flag), saved_(Load(flag)) {
    __atomic_store_n(flag_, value, __ATOMIC_RELAXED);
  }
  ~ScopedPoolFlag() { __atomic_store_n(flag_, saved_, __ATOMIC_RELAXED); }

 private:
  static T Load(T* flag) { return __atomic_load_n(flag, __ATOMIC_RELAXED); }
  T* const flag_;
  const T saved_;
};

// Pools of the tests are never destroyed, like the process pool: their idle
// workers keep waiting for work until the program ends.
CommonFiberThreadPool* NewTestPool() {
  return new CommonFiberThreadPool("test-pool");
}

// Spins (yielding) until `done`: the pool's counts change on other threads,
// and nothing signals them.
template <typename Predicate>
void SpinUntil(Predicate done) {
  while (!done()) sched_yield();
}

void AwaitClassCounts(CommonFiberThreadPool* pool, std::int32_t active,
                      std::int32_t idle) {
  SpinUntil([&] {
    const CommonFiberThreadPool::Counts counts =
        pool->ClassCountsForTesting(kPoolTestClass);
    return counts.num_active == active && counts.num_idle == idle;
  });
}

// A piece of work that holds its worker until released and says which
// thread ran it.
// Destroy it only after `finished`.
struct HeldWork {
  absl::Notification started;
  absl::Notification release;
  absl::Notification finished;
  std::thread::id ran_on;

  std::function<void()> Work() {
    return [this] {
      ran_on = std::this_thread::get_id();
      started.Notify();
      release.WaitForNotification();
      finished.Notify();
    };
  }
};

std::thread::id RunToIdle(CommonFiberThreadPool* pool) {
  HeldWork work;
  work.release.Notify();
  EXPECT_TRUE(
      internal::RunOnFiberThreadPool(pool, kPoolTestClass, work.Work()));
  work.finished.WaitForNotification();
  return work.ran_on;
}

// Makes `n` workers, each idled after the one before; returns their thread
// ids, oldest idle first.
std::vector<std::thread::id> MakeIdleWorkers(CommonFiberThreadPool* pool,
                                             int n) {
  std::vector<std::unique_ptr<HeldWork>> held;
  for (int i = 0; i < n; ++i) {
    held.push_back(std::make_unique<HeldWork>());
    EXPECT_TRUE(internal::RunOnFiberThreadPool(pool, kPoolTestClass,
                                               held.back()->Work()));
    held.back()->started.WaitForNotification();
  }
  // Idle workers were taken first; the rest are new.
  const std::int32_t still_idle = pool->num_idle();
  std::vector<std::thread::id> ids;
  for (int i = 0; i < n; ++i) {
    held[i]->release.Notify();
    held[i]->finished.WaitForNotification();
    SpinUntil([&] { return pool->num_idle() == still_idle + i + 1; });
    ids.push_back(held[i]->ran_on);
  }
  return ids;
}

TEST(FiberThreadPoolFlagsTest, RegisteredWithTypeDefaultHelpAndFile) {
  struct Case {
    const char* name;
    const char* type;
    const char* default_value;
    const char* help_start;
    const char* file;
  };
  for (const Case& c : std::vector<Case>{
           {"switchto_domain_min_idle_threads", "int32", "50",
            "smallest number of idle threads we'll have waiting. We won't let "
            "any thread die of old age if we have this few available.",
            "thread/fiber/internal/fiber-thread-pool.cc"},
           {"switchto_domain_idle_thread_timeout_ms", "int64", "60000",
            "Time an idle thread should be left cached waiting for newly "
            "spawned work.",
            "thread/fiber/internal/fiber-thread-pool.cc"},
           {"switchto_domain_idle_thread_death_interval_ms", "int64", "100",
            "Time our babysitter thread sleeps between killing aged-out "
            "threads as a rate limiter.",
            "thread/fiber/internal/fiber-thread-pool.cc"},
           {"fiber_thread_reaper_cooldown_ms", "int64", "5000",
            "If our thread reaper notices that it has not reclaimed any "
            "threads in a while, it will wait this long before destroying "
            "itself. We wait longer on mobile",
            "thread/fiber/internal/fiber-thread-pool.cc"},
           {"fibers_use_cooperative_scheduling", "bool", "false",
            "When false, a traditional Executor is used to provide Fibers",
            "thread/fiber/fiber.cc"},
       }) {
    SCOPED_TRACE(c.name);
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr);
    auto* old_style = dynamic_cast<base::CommandLineV1Flag*>(flag);
    ASSERT_NE(old_style, nullptr);
    EXPECT_EQ(old_style->Typename(), c.type);
    EXPECT_EQ(flag->DefaultValue(), c.default_value);
    EXPECT_TRUE(absl::StartsWith(flag->Help(), c.help_start)) << flag->Help();
    EXPECT_TRUE(absl::EndsWith(flag->Filename(), c.file)) << flag->Filename();
  }
}

TEST(FiberThreadPoolTest, ProcessPoolIsNamedAndListed) {
  CommonFiberThreadPool* pool = GetPreemptiveThreadPool();
  EXPECT_EQ(pool, GetPreemptiveThreadPool());
  EXPECT_EQ(pool->name(), "default-preemptive-thread-pool");
  EXPECT_THAT(CommonFiberThreadPool::Pools(), ::testing::Contains(pool));
}

TEST(FiberThreadPoolTest, MostRecentlyIdledWorkerTakesTheNextWork) {
  CommonFiberThreadPool* pool = NewTestPool();
  FiberThreadPoolPeer::PretendReaperRuns(pool);
  const std::vector<std::thread::id> ids = MakeIdleWorkers(pool, 2);
  ASSERT_NE(ids[0], ids[1]);
  AwaitClassCounts(pool, 0, 2);

  // The last one idled serves, and serves again once it is back.
  EXPECT_EQ(RunToIdle(pool), ids[1]);
  AwaitClassCounts(pool, 0, 2);
  EXPECT_EQ(RunToIdle(pool), ids[1]);
  AwaitClassCounts(pool, 0, 2);

  // With it busy, the other one serves; no third worker is made.
  HeldWork busy;
  ASSERT_TRUE(
      internal::RunOnFiberThreadPool(pool, kPoolTestClass, busy.Work()));
  busy.started.WaitForNotification();
  EXPECT_EQ(busy.ran_on, ids[1]);
  EXPECT_EQ(RunToIdle(pool), ids[0]);
  busy.release.Notify();
  busy.finished.WaitForNotification();
  AwaitClassCounts(pool, 0, 2);
  const CommonFiberThreadPool::Counts total = pool->TotalCountsForTesting();
  EXPECT_EQ(total.num_active, 0);
  EXPECT_EQ(total.num_idle, 2);
}

std::atomic<std::int64_t> fake_now_seconds{1000000};
absl::Time FakeNow() {
  return absl::FromUnixSeconds(fake_now_seconds.load());
}

TEST(FiberThreadPoolTest, ReleasePassesKeepTheMinimumAndReleaseOldestFirst) {
  ScopedPoolFlag<std::int32_t> min_idle(&FLAGS_switchto_domain_min_idle_threads,
                                        2);
  CommonFiberThreadPool* pool = NewTestPool();
  pool->SetNowFunctionForTesting(&FakeNow);
  FiberThreadPoolPeer::PretendReaperRuns(pool);

  // At the minimum nobody goes, however old.
  MakeIdleWorkers(pool, 2);
  fake_now_seconds += 3600;
  EXPECT_EQ(pool->PeriodicReleaseIdleThreads(), absl::InfiniteDuration());
  AwaitClassCounts(pool, 0, 2);

  // Above it, workers idle for less than the time-out stay; the next pass
  // is asked for in a second.
  const std::vector<std::thread::id> ids = MakeIdleWorkers(pool, 4);
  AwaitClassCounts(pool, 0, 4);
  EXPECT_EQ(pool->PeriodicReleaseIdleThreads(), absl::Seconds(1));
  AwaitClassCounts(pool, 0, 4);

  // Past it, each pass releases one, oldest first, down to the minimum.
  fake_now_seconds += 61;
  EXPECT_EQ(pool->PeriodicReleaseIdleThreads(), absl::Milliseconds(100));
  AwaitClassCounts(pool, 0, 3);
  EXPECT_EQ(pool->PeriodicReleaseIdleThreads(), absl::Milliseconds(100));
  AwaitClassCounts(pool, 0, 2);
  EXPECT_EQ(pool->PeriodicReleaseIdleThreads(), absl::InfiniteDuration());
  AwaitClassCounts(pool, 0, 2);

  // The two most recently idled are left, the last one first.
  CommonFiberNoncooperativeThread* left[2];
  for (CommonFiberNoncooperativeThread*& worker : left) {
    worker = pool->TryGetIdleThread(kPoolTestClass);
    ASSERT_NE(worker, nullptr);
  }
  EXPECT_EQ(pool->TryGetIdleThread(kPoolTestClass), nullptr);
  HeldWork works[2];
  for (int i = 0; i < 2; ++i) {
    works[i].release.Notify();
    left[i]->PostWork(works[i].Work());
    works[i].finished.WaitForNotification();
  }
  EXPECT_EQ(works[0].ran_on, ids[3]);
  EXPECT_EQ(works[1].ran_on, ids[2]);
  AwaitClassCounts(pool, 0, 2);
}

TEST(FiberThreadPoolTest, ReaperStartsAtTheMinimumOnceAndEndsWhenIdle) {
  ScopedPoolFlag<std::int32_t> min_idle(&FLAGS_switchto_domain_min_idle_threads,
                                        1);
  ScopedPoolFlag<std::int64_t> cooldown(&FLAGS_fiber_thread_reaper_cooldown_ms,
                                        1);
  CommonFiberThreadPool* pool = NewTestPool();
  pool->MaybeSpawnPeriodicReleaseThread();
  EXPECT_EQ(pool->reaper_spawns_for_testing(), 0);

  // The first idle worker reaches the minimum and starts it; its passes
  // find nothing above the minimum, and it ends on the second.
  RunToIdle(pool);
  SpinUntil([&] {
    return pool->reaper_spawns_for_testing() == 1 &&
           !pool->periodic_release_thread_running();
  });
  EXPECT_EQ(pool->idle_passes_for_testing(), 2);
  AwaitClassCounts(pool, 0, 1);

  // A new one may start later, and only one at a time.
  ScopedPoolFlag<std::int64_t> long_cooldown(
      &FLAGS_fiber_thread_reaper_cooldown_ms, 3600 * 1000);
  std::vector<std::thread> spawners;
  for (int i = 0; i < 4; ++i) {
    spawners.emplace_back([pool] {
      for (int j = 0; j < 50; ++j) pool->MaybeSpawnPeriodicReleaseThread();
    });
  }
  for (std::thread& spawner : spawners) spawner.join();
  EXPECT_EQ(pool->reaper_spawns_for_testing(), 2);
  EXPECT_TRUE(pool->periodic_release_thread_running());
  pool->StopPeriodicReleaseThreadForTesting();
  EXPECT_FALSE(pool->periodic_release_thread_running());
}

// The reaper releases workers as soon as they idle while four threads hand
// the pool work: every piece runs exactly once, and no worker is left
// counted active.
TEST(FiberThreadPoolTest, ReaperRacesNewWork) {
  ScopedPoolFlag<std::int32_t> min_idle(&FLAGS_switchto_domain_min_idle_threads,
                                        1);
  ScopedPoolFlag<std::int64_t> idle_timeout(
      &FLAGS_switchto_domain_idle_thread_timeout_ms, 0);
  ScopedPoolFlag<std::int64_t> interval(
      &FLAGS_switchto_domain_idle_thread_death_interval_ms, 1);
  ScopedPoolFlag<std::int64_t> cooldown(&FLAGS_fiber_thread_reaper_cooldown_ms,
                                        1);
  CommonFiberThreadPool* pool = NewTestPool();
  constexpr int kPosters = 4;
  constexpr int kPieces = 250;
  constexpr int kTotal = kPosters * kPieces;
  std::vector<std::atomic<int>> runs(kTotal);
  std::atomic<int> left{kTotal};
  absl::Notification all_ran;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPieces; ++i) {
        const int piece = p * kPieces + i;
        ASSERT_TRUE(internal::RunOnFiberThreadPool(
            pool, kPoolTestClass, [&runs, &left, &all_ran, piece] {
              runs[piece].fetch_add(1);
              if (left.fetch_sub(1) == 1) all_ran.Notify();
            }));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(all_ran.WaitForNotificationWithTimeout(absl::Seconds(120)))
      << left.load() << " pieces never ran";
  for (int piece = 0; piece < kTotal; ++piece) {
    EXPECT_EQ(runs[piece].load(), 1) << piece;
  }
  EXPECT_GE(pool->reaper_spawns_for_testing(), 1);
  SpinUntil([&] { return pool->TotalCountsForTesting().num_active == 0; });
  pool->StopPeriodicReleaseThreadForTesting();
}

TEST(FiberThreadPoolDeathTest, CorruptCountIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CommonFiberThreadPool pool("corrupt-pool");
        thread::Options options;
        options.set_stack_size(
            internal::StackSizeClassToStackSize(kPoolTestClass));
        CommonFiberNoncooperativeThread worker(options, "noncooperative-fiber",
                                               &pool);
        // Made active without ever having been idle.
        FiberThreadPoolPeer::MakeActive(&pool, &worker);
      },
      "Check thread_list->num_idle >= 0 failed: corrupt thread_list");
}

}  // namespace
}  // namespace thread
