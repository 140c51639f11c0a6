#include "framework/deps/leaf_mutex.h"

#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace orvanta {
namespace {

// A few microseconds of spinning: a holder that is running lets go within
// that unless several threads queue up behind it.
constexpr int kSpins = 100;
// Then yields, some tens of microseconds in all: with free cores a yield
// returns at once and the wait goes on without a sleep and a wake-up (each
// a system call on both sides, and a wake-up on a sleeping core); on a busy
// machine it lets a preempted holder, or other work, have the core.
constexpr int kYields = 16;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

#if defined(__linux__)

void LeafMutex::LockSlow() {
  auto try_lock = [this] {
    int expected = kUnlocked;
    return state_.load(std::memory_order_relaxed) == kUnlocked &&
           state_.compare_exchange_weak(expected, kLocked,
                                        std::memory_order_acquire,
                                        std::memory_order_relaxed);
  };
  for (int i = 0; i < kSpins; ++i) {
    Pause();
    if (try_lock()) return;
  }
  for (int i = 0; i < kYields; ++i) {
    std::this_thread::yield();
    if (try_lock()) return;
  }
  // Marked contended before sleeping, so the holder's Unlock wakes one.
  while (state_.exchange(kContended, std::memory_order_acquire) != kUnlocked) {
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE,
            kContended, nullptr, nullptr, 0);
  }
}

void LeafMutex::UnlockSlow() {
  state_.store(kUnlocked, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1,
          nullptr, nullptr, 0);
}

#else

void LeafMutex::LockSlow() {
  for (int i = 0; i < kSpins; ++i) {
    Pause();
    if (mutex_.try_lock()) return;
  }
  for (int i = 0; i < kYields; ++i) {
    std::this_thread::yield();
    if (mutex_.try_lock()) return;
  }
  mutex_.lock();
}

#endif

}  // namespace orvanta
