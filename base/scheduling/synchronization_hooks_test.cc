#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

extern "C" {
void ABSL_INTERNAL_C_SYMBOL(AbslInternalSleepFor)(absl::Duration duration);
void ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemPost)(
    absl::base_internal::ThreadIdentity* identity);
bool ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)(
    absl::synchronization_internal::KernelTimeout t);
void ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield)();
}

namespace {

#define HOOK_NAME_STRING(x) HOOK_NAME_STRING2(x)
#define HOOK_NAME_STRING2(x) #x

// Abseil's own calls go through the dynamic symbol table, so the program's
// definitions must be the ones found there.
TEST(SynchronizationHooksTest, ProgramHooksReplaceAbseilDefaults) {
  struct Hook {
    const char* name;
    void* ours;
  };
  for (const Hook& hook : {
           Hook{HOOK_NAME_STRING(ABSL_INTERNAL_C_SYMBOL(AbslInternalSleepFor)),
                reinterpret_cast<void*>(
                    &ABSL_INTERNAL_C_SYMBOL(AbslInternalSleepFor))},
           Hook{HOOK_NAME_STRING(
                    ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemPost)),
                reinterpret_cast<void*>(
                    &ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemPost))},
           Hook{HOOK_NAME_STRING(
                    ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)),
                reinterpret_cast<void*>(
                    &ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait))},
           Hook{HOOK_NAME_STRING(ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield)),
                reinterpret_cast<void*>(
                    &ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield))},
       }) {
    SCOPED_TRACE(hook.name);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, hook.name), hook.ours);
  }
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
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  while (blocked.load() != 1 && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  EXPECT_EQ(blocked.load(), 1);
  {
    absl::MutexLock lock(&mu);
    release = true;
  }
  waiter.join();
  EXPECT_EQ(blocked.load(), 0);
}

}  // namespace
