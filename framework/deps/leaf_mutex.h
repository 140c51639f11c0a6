#ifndef FRAMEWORK_DEPS_LEAF_MUTEX_H_
#define FRAMEWORK_DEPS_LEAF_MUTEX_H_

#include <atomic>
#include <mutex>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "absl/base/thread_annotations.h"

namespace orvanta {

// A mutex for short critical sections that take none of the runtime's other
// locks and call nothing outside their class. Such a lock can be no link of
// a lock-order cycle, so it needs none of the deadlock-detection
// bookkeeping that absl::Mutex does on every acquisition while
// synch_deadlock_detection is on (a process-wide spin lock and a per-thread
// held-locks list): the graph runtime takes these for every packet. Every
// lock that is held while another is taken stays an absl::Mutex, so a cycle
// among those is still found. No condition waits: use absl::Mutex for them.
//
// A contended Lock spins a little before it sleeps: the sections are a few
// hundred nanoseconds, far shorter than a sleep and a wake-up, and workers
// of one graph meet on the same locks for every packet.
class ABSL_LOCKABLE LeafMutex {
 public:
  LeafMutex() = default;
  LeafMutex(const LeafMutex&) = delete;
  LeafMutex& operator=(const LeafMutex&) = delete;

#if defined(__linux__)
  // A futex word, inline: the graph runtime takes several of these per node
  // and packet, and the library calls of a std::mutex cost more there than
  // the two atomic operations they wrap.
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    int expected = kUnlocked;
    if (state_.compare_exchange_strong(expected, kLocked,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    LockSlow();
  }
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    // From kContended: a thread may sleep on the word.
    if (state_.fetch_sub(1, std::memory_order_release) != kLocked) {
      UnlockSlow();
    }
  }
#else
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    if (mutex_.try_lock()) return;
    LockSlow();
  }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }
#endif

 private:
  // About a microsecond of spinning, then the blocking lock.
  static constexpr int kSpins = 100;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
  }

#if defined(__linux__)
  // Unlocked, locked with no thread asleep on it, locked and perhaps some.
  static constexpr int kUnlocked = 0;
  static constexpr int kLocked = 1;
  static constexpr int kContended = 2;
  static_assert(sizeof(std::atomic<int>) == sizeof(int) &&
                std::atomic<int>::is_always_lock_free);

  __attribute__((noinline)) void LockSlow() {
    for (int i = 0; i < kSpins; ++i) {
      Pause();
      int expected = kUnlocked;
      if (state_.load(std::memory_order_relaxed) == kUnlocked &&
          state_.compare_exchange_weak(expected, kLocked,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    // Marked contended before sleeping, so the holder's Unlock wakes one.
    while (state_.exchange(kContended, std::memory_order_acquire) !=
           kUnlocked) {
      syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE,
              kContended, nullptr, nullptr, 0);
    }
  }
  __attribute__((noinline)) void UnlockSlow() {
    state_.store(kUnlocked, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1,
            nullptr, nullptr, 0);
  }

  std::atomic<int> state_{kUnlocked};
#else
  void LockSlow() {
    for (int i = 0; i < kSpins; ++i) {
      Pause();
      if (mutex_.try_lock()) return;
    }
    mutex_.lock();
  }

  std::mutex mutex_;
#endif
};

// Holds a LeafMutex for its scope.
class ABSL_SCOPED_LOCKABLE LeafMutexLock {
 public:
  explicit LeafMutexLock(LeafMutex* mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex)
      : mutex_(mutex) {
    mutex_->Lock();
  }
  ~LeafMutexLock() ABSL_UNLOCK_FUNCTION() { mutex_->Unlock(); }
  LeafMutexLock(const LeafMutexLock&) = delete;
  LeafMutexLock& operator=(const LeafMutexLock&) = delete;

 private:
  LeafMutex* const mutex_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_DEPS_LEAF_MUTEX_H_
