#ifndef THREAD_FIBER_INTERNAL_FIBER_THREAD_POOL_H_
#define THREAD_FIBER_INTERNAL_FIBER_THREAD_POOL_H_

// The worker threads that run fiber bodies when fibers are not scheduled
// cooperatively. A worker runs one piece of work at a time and then waits,
// idle, for the next; idle workers are kept per stack-size class and the most
// recently idled one is reused first, so warm threads serve new work. A
// reaper thread releases workers idle for too long, never below a minimum
// per class, and ends on its own once there is nothing to release.
//
// Pool bookkeeping runs inside sections of the pool's combining lock, from
// threads that start fibers, from workers and from the reaper.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/fiber-internal.h"
#include "thread/fiber/scheduler-types.h"
#include "thread/options.h"
#include "thread/thread.h"

extern std::int32_t FLAGS_switchto_domain_min_idle_threads;
extern std::int64_t FLAGS_switchto_domain_idle_thread_timeout_ms;
extern std::int64_t FLAGS_switchto_domain_idle_thread_death_interval_ms;
extern std::int64_t FLAGS_fiber_thread_reaper_cooldown_ms;

namespace thread {

class CommonFiberThreadPool;
class FiberThreadPoolPeer;

// A pool worker: a thread of the thread library that sits on the idle or
// the active list of its stack-size class.
class CommonFiberThread : public Thread {
 public:
  CommonFiberThread(const thread::Options& options,
                    absl::string_view name_prefix);
  ~CommonFiberThread() override = default;

  // Asks the idle worker to end; returns once it has taken the request. The
  // worker then deletes itself.
  virtual void Exit() = 0;

  // The class of the stack size in its options.
  int stack_size_class() const { return stack_size_class_; }

 protected:
  void Run() override = 0;

 private:
  friend class CommonFiberThreadPool;
  friend class FiberThreadPoolPeer;

  const int stack_size_class_;
  // Pool state, changed only inside the pool's lock sections.
  CommonFiberThread* prev_ = nullptr;
  CommonFiberThread* next_ = nullptr;
  absl::Time idle_deadline_;
};

// A worker that takes its work through a capacity-0 channel, so that handing
// work over completes only once the worker has it.
class CommonFiberNoncooperativeThread : public CommonFiberThread {
 public:
  // Not started; `pool` outlives the worker.
  CommonFiberNoncooperativeThread(const thread::Options& options,
                                  absl::string_view name_prefix,
                                  CommonFiberThreadPool* pool);
  // Runs on the worker's own thread as it ends.
  ~CommonFiberNoncooperativeThread() override;

  // Hands `work` to the worker, which must be active and not busy (just
  // created, or taken with TryGetIdleThread). Returns once it has it.
  void PostWork(std::function<void()> work);
  void Exit() override;

 protected:
  void Run() override;

 private:
  CommonFiberThreadPool* const pool_;
  Channel<std::function<void()>> work_{0};
  Channel<bool> exit_{0};
};

class CommonFiberThreadPool {
 public:
  // Enters the process-wide list of pools.
  explicit CommonFiberThreadPool(absl::string_view name);
  CommonFiberThreadPool(const CommonFiberThreadPool&) = delete;
  CommonFiberThreadPool& operator=(const CommonFiberThreadPool&) = delete;
  // Leaves the list. No worker and no reaper may be left.
  ~CommonFiberThreadPool();

  // The first worker of the class's idle list, made active; null when none
  // is idle.
  CommonFiberNoncooperativeThread* TryGetIdleThread(int size_class);
  // Counts a new worker as active.
  void AddNewActiveThread(CommonFiberThread* thread);
  // Makes an active worker idle until now plus
  // switchto_domain_idle_thread_timeout_ms; false when shutting down.
  bool TryAddIdleThread(CommonFiberThread* thread);
  void RemoveActiveThread(CommonFiberThread* thread);

  // Starts the reaper once enough workers are idle, unless one runs.
  void MaybeSpawnPeriodicReleaseThread();
  // One release pass: releases at most one aged-out idle worker per class
  // (up to 1,000 idle), never going below the minimum. Returns the time until
  // the next pass, infinite when no class holds more than it keeps.
  absl::Duration PeriodicReleaseIdleThreads();

  const std::string& name() const { return name_; }
  // The process-wide list, oldest first.
  static std::vector<CommonFiberThreadPool*> Pools();

  // Test access. The clock that "now" reads (absl::Now by default); set
  // before the pool is used.
  using NowFunction = absl::Time (*)();
  void SetNowFunctionForTesting(NowFunction now) { now_ = now; }
  struct Counts {
    std::int32_t num_active = 0;
    std::int32_t num_idle = 0;
  };
  Counts ClassCountsForTesting(int size_class);
  Counts TotalCountsForTesting();
  // Workers idle in all classes, read without the lock.
  std::int32_t num_idle() const {
    return num_idle_.load(std::memory_order_acquire);
  }
  std::int64_t reaper_spawns_for_testing() const {
    return reaper_spawns_.load(std::memory_order_acquire);
  }
  // Passes that found nothing to release, over the pool's life.
  std::int64_t idle_passes_for_testing() const {
    return idle_passes_.load(std::memory_order_acquire);
  }
  bool periodic_release_thread_running() const {
    return periodic_release_thread_running_.load(std::memory_order_acquire);
  }
  // Asks a running reaper to end and waits until it has.
  void StopPeriodicReleaseThreadForTesting();

 private:
  friend class FiberThreadPoolPeer;

  // Idle workers most recently idled first; active workers.
  struct WorkerList {
    CommonFiberThread* head = nullptr;
    CommonFiberThread* tail = nullptr;
    void PushFront(CommonFiberThread* thread);
    void PushBack(CommonFiberThread* thread);
    void Remove(CommonFiberThread* thread);
  };
  struct thread_list {
    std::int32_t num_active = 0;
    std::int32_t num_idle = 0;
    WorkerList idle;
    WorkerList active;
  };

  // Moves `thread` between its class's idle and active lists; inside a lock
  // section.
  void UpdateThreadActiveLocked(CommonFiberThread* thread, bool active);
  void ReaperLoop();
  absl::Time Now() const { return now_(); }

  std::atomic<bool> periodic_release_thread_running_{false};
  // Inside lock sections only.
  thread_list thread_lists_[internal::kStackSizeClasses];
  internal::CombinerLock lock_;
  std::int32_t num_active_ = 0;
  // Written inside lock sections; read without the lock by
  // MaybeSpawnPeriodicReleaseThread.
  std::atomic<std::int32_t> num_idle_{0};
  bool shutting_down_ = false;  // the process pool is never shut down
  const std::string name_;
  absl::Mutex reaper_mu_;
  absl::CondVar reaper_cv_;
  bool stop_ ABSL_GUARDED_BY(reaper_mu_) = false;
  NowFunction now_;
  std::atomic<std::int64_t> reaper_spawns_{0};
  std::atomic<std::int64_t> idle_passes_{0};
};

// The process's pool, "default-preemptive-thread-pool"; made on first use and
// never destroyed.
CommonFiberThreadPool* GetPreemptiveThreadPool();

namespace internal {

// Runs `work` on a worker of `size_class`: an idle one, else a new one named
// "noncooperative-fiber". False, with `work` unrun, when no thread can be
// made.
bool RunOnFiberThreadPool(CommonFiberThreadPool* pool, int size_class,
                          std::function<void()> work);

}  // namespace internal
}  // namespace thread

#endif  // THREAD_FIBER_INTERNAL_FIBER_THREAD_POOL_H_
