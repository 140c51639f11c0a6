#ifndef FRAMEWORK_DEPS_LEAF_MUTEX_H_
#define FRAMEWORK_DEPS_LEAF_MUTEX_H_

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
// A contended Lock spins a little before it sleeps: the sections are a few
// hundred nanoseconds, far shorter than a sleep and a wake-up, and workers
// of one graph meet on the same locks for every packet.
class ABSL_LOCKABLE LeafMutex {
 public:
  LeafMutex() = default;
  LeafMutex(const LeafMutex&) = delete;
  LeafMutex& operator=(const LeafMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    if (mutex_.try_lock()) return;
    LockSlow();
  }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }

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

  void LockSlow() {
    for (int i = 0; i < kSpins; ++i) {
      Pause();
      if (mutex_.try_lock()) return;
    }
    mutex_.lock();
  }

  std::mutex mutex_;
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
