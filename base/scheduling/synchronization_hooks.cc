// The hooks through which Abseil's sleep, mutex and condition variable block.
// A thread that runs a schedulable of a scheduling domain hands its slot to
// another schedulable here, and is woken by posts to that schedulable. Every
// other thread, which is every thread unless cooperative fibers are switched
// on, takes the kernel path: nanosleep, the futex waiter, sched_yield.
//
// These definitions replace Abseil's weak defaults only within the program
// that links them; the shared library keeps them local, so a host's own hooks
// are never replaced.

#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/synchronization/internal/waiter.h"
#include "absl/time/time.h"
#include "base/scheduling/downcalls.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "base/scheduling/thread_state.h"

namespace {

using absl::base_internal::ThreadIdentity;
using absl::synchronization_internal::KernelTimeout;
using absl::synchronization_internal::Waiter;

// Shorter sleeps never leave the slot: handing it on would cost more.
constexpr absl::Duration kShortestRegionSleep = absl::Nanoseconds(5000);

void SleepInKernel(absl::Duration duration) {
  if (duration == absl::InfiniteDuration()) {
    while (true) pause();
  }
  timespec remaining = absl::ToTimespec(duration);
  // Signals interrupt nanosleep; the sleep goes on with what is left.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" {

void ABSL_INTERNAL_C_SYMBOL(AbslInternalSleepFor)(absl::Duration duration) {
  if (duration <= absl::ZeroDuration()) return;
  base::scheduling::PotentiallyBlockingRegion region(
      /*tell_domain=*/duration >= kShortestRegionSleep);
  SleepInKernel(duration);
}

void ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemPost)(
    ThreadIdentity* identity) {
  if (base::scheduling::internal::PostThreadSchedulable(identity)) return;
  Waiter::GetWaiter(identity)->Post();
}

bool ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)(KernelTimeout t) {
  ThreadIdentity* identity =
      absl::synchronization_internal::GetOrCreateCurrentThreadIdentity();
  // A wait start of 0 means "not waiting", so the first tick counts as 1.
  const int ticker = identity->ticker.load(std::memory_order_relaxed);
  identity->wait_start.store(ticker != 0 ? ticker : 1,
                             std::memory_order_relaxed);
  identity->is_idle.store(false, std::memory_order_relaxed);
  std::atomic<int>* blocked = identity->blocked_count_ptr;
  if (blocked != nullptr) blocked->fetch_add(1, std::memory_order_relaxed);
  const bool woken =
      base::scheduling::internal::CurrentSchedulable() != nullptr
          ? base::scheduling::Downcalls::UserSchedule(/*is_yield=*/false, t)
          : Waiter::GetWaiter(identity)->Wait(t);
  if (blocked != nullptr) blocked->fetch_sub(1, std::memory_order_relaxed);
  identity->is_idle.store(false, std::memory_order_relaxed);
  identity->wait_start.store(0, std::memory_order_relaxed);
  return woken;
}

void ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield)() {
  if (base::scheduling::internal::CurrentSchedulable() != nullptr &&
      base::scheduling::internal::CurrentThreadState().rescheduling_disabled ==
          0) {
    base::scheduling::Downcalls::UserSchedule(
        /*is_yield=*/true, base::scheduling::KernelTimeout::Never());
    return;
  }
  sched_yield();
}

}  // extern "C"
