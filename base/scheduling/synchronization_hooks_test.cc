#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace {

// Abseil's own sleep does not count as blocked; ours does, which shows that
// Abseil reaches these hooks whether it is linked statically or shared.
TEST(SynchronizationHooksTest, SleepCountsAsBlocked) {
  std::atomic<int> blocked{0};
  absl::Notification sleeping;
  std::thread sleeper([&] {
    absl::synchronization_internal::GetOrCreateCurrentThreadIdentity()
        ->blocked_count_ptr = &blocked;
    sleeping.Notify();
    absl::SleepFor(absl::Milliseconds(300));
    absl::base_internal::CurrentThreadIdentityIfPresent()->blocked_count_ptr =
        nullptr;
  });
  sleeping.WaitForNotification();
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  int seen = 0;
  while ((seen = blocked.load()) == 0 && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  sleeper.join();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(blocked.load(), 0);
}

// Polls, within a generous bound, until `want` threads are blocked; returns
// the count last seen.
int AwaitBlocked(const std::atomic<int>& blocked, int want) {
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  while (blocked.load() != want && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  return blocked.load();
}

std::atomic<int> signals_seen{0};
void CountSignal(int) { signals_seen.fetch_add(1); }

TEST(SynchronizationHooksTest, SleepLastsFullDurationDespiteSignals) {
  struct sigaction action {}, old{};
  action.sa_handler = &CountSignal;  // no SA_RESTART: nanosleep returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  absl::Notification sleeping;
  absl::Duration slept;
  pthread_t sleeper_handle;
  std::thread sleeper([&] {
    sleeper_handle = pthread_self();
    sleeping.Notify();
    const absl::Time start = absl::Now();
    absl::SleepFor(absl::Milliseconds(100));
    slept = absl::Now() - start;
  });
  sleeping.WaitForNotification();
  for (int i = 0; i < 5; ++i) {
    absl::SleepFor(absl::Milliseconds(10));
    pthread_kill(sleeper_handle, SIGUSR1);
  }
  sleeper.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, absl::Milliseconds(100));
  EXPECT_GT(signals_seen.load(), 0);
}

TEST(SynchronizationHooksTest, WaitsCountAsBlockedWhileTheyLast) {
  std::atomic<int> blocked{0};
  absl::Mutex mu;
  bool release = false;
  absl::Notification counter_set;
  std::thread waiter([&] {
    absl::synchronization_internal::GetOrCreateCurrentThreadIdentity()
        ->blocked_count_ptr = &blocked;
    // A wait that times out leaves the count as it found it.
    absl::CondVar cv;
    absl::MutexLock lock(&mu);
    EXPECT_TRUE(cv.WaitWithTimeout(&mu, absl::Milliseconds(1)));
    EXPECT_EQ(blocked.load(), 0);
    counter_set.Notify();
    mu.Await(absl::Condition(&release));
    absl::base_internal::CurrentThreadIdentityIfPresent()->blocked_count_ptr =
        nullptr;
  });
  counter_set.WaitForNotification();
  // The waiter is blocked in the per-thread semaphore once it sleeps.
  EXPECT_EQ(AwaitBlocked(blocked, 1), 1);
  {
    absl::MutexLock lock(&mu);
    release = true;
  }
  waiter.join();
  EXPECT_EQ(blocked.load(), 0);
}

// A new thread's first wait builds its semaphore, and the thread that wakes it
// reaches that semaphore only through the mutex's own queue. ThreadSanitizer
// must see the wake-up as ordered after the semaphore was built.
TEST(SynchronizationHooksTest, NewThreadsFirstWaitIsWoken) {
  std::atomic<int> blocked{0};
  absl::Mutex mu;
  mu.Lock();
  std::thread sleeper([&] {
    absl::synchronization_internal::GetOrCreateCurrentThreadIdentity()
        ->blocked_count_ptr = &blocked;
    mu.Lock();
    mu.Unlock();
    absl::base_internal::CurrentThreadIdentityIfPresent()->blocked_count_ptr =
        nullptr;
  });
  EXPECT_EQ(AwaitBlocked(blocked, 1), 1);
  mu.Unlock();
  sleeper.join();
  EXPECT_EQ(blocked.load(), 0);
}

}  // namespace
