#ifndef FRAMEWORK_DEPS_LEAF_MUTEX_H_
#define FRAMEWORK_DEPS_LEAF_MUTEX_H_

#include <atomic>
#include <mutex>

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
// A contended Lock spins, then yields, before it sleeps: the sections are a
// few hundred nanoseconds, far shorter than a sleep and a wake-up, and
// workers of one graph meet on the same locks for every packet.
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
#if defined(__linux__)
  // Unlocked, locked with no thread asleep on it, locked and perhaps some.
  static constexpr int kUnlocked = 0;
  static constexpr int kLocked = 1;
  static constexpr int kContended = 2;
  static_assert(sizeof(std::atomic<int>) == sizeof(int) &&
                std::atomic<int>::is_always_lock_free);

  // Out of line: the fast paths above stay small enough to inline.
  void LockSlow();
  void UnlockSlow();

  std::atomic<int> state_{kUnlocked};
#else
  void LockSlow();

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
