#ifndef THREAD_WATCHDOG_H_
#define THREAD_WATCHDOG_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/stacktrace.h"
#include "thread/closure.h"

// A liveness deadline for one thread. The thread calls Alive() whenever it
// makes progress; a periodic CheckAlive() (the liveness watcher's, every three
// seconds) declares the dog expired when Alive() was not called for longer
// than the timeout plus 4 s of slack. An expired dog runs its callback, or,
// without one, prints the thread's stacks and ends the process.
class WatchDog {
 public:
  // `timeout` must be at least one second.
  WatchDog(absl::string_view name, absl::Duration timeout);
  WatchDog(absl::string_view name, int timeout_seconds)
      : WatchDog(name, absl::Seconds(timeout_seconds)) {}
  WatchDog(const WatchDog&) = delete;
  WatchDog& operator=(const WatchDog&) = delete;
  // Waits for a callback of this dog that runs on another thread.
  ~WatchDog();

  // Records progress; lock-free, reads a cached clock.
  void Alive();
  // An idle thread's dog never expires; the next Alive() ends the pause.
  void Pause() { paused_.store(true, std::memory_order_relaxed); }
  // Takes ownership of `callback`, which must be null or repeatable.
  void SetCallback(Callback1<WatchDog*>* callback);

  const std::string& name() const { return name_; }
  absl::Duration timeout() const { return absl::Nanoseconds(timeout_ns_); }

  // One check of all dogs.
  static void CheckAlive();

  // The watched thread's user and kernel stacks, to standard error or
  // through `writer`.
  void PrintStackTrace();
  void PrintStackTraceTo(base::DebugWriter* writer, void* arg);

 private:
  struct DogCall {
    WatchDog* dog;
    size_t index;
    int generation;
    std::shared_ptr<Callback1<WatchDog*>> callback;
  };

  [[noreturn]] void Expire();

  static absl::Mutex dogs_lock_;
  static std::vector<WatchDog*>* dogs_ ABSL_GUARDED_BY(dogs_lock_);
  static int generation_count_ ABSL_GUARDED_BY(dogs_lock_);

  std::atomic<int64_t> last_alive_ns_;
  std::atomic<bool> attached_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> os_tid_;
  std::atomic<pthread_t> handle_;
  std::shared_ptr<Callback1<WatchDog*>> callback_ ABSL_GUARDED_BY(dogs_lock_);
  int handling_thread_ ABSL_GUARDED_BY(dogs_lock_) = 0;
  int generation_ = 0;
  size_t dogs_index_ ABSL_GUARDED_BY(dogs_lock_) = 0;
  const std::string name_;
  const int64_t timeout_ns_;
};

#endif  // THREAD_WATCHDOG_H_
