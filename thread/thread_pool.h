#ifndef THREAD_THREAD_POOL_H_
#define THREAD_THREAD_POOL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "thread/add_after_helper.h"
#include "thread/closure.h"
#include "thread/cpu_subcontainer.h"
#include "thread/executor.h"
#include "thread/options.h"
#include "thread/producer_consumer_queue.h"

class WatchDog;
class ThreadPoolWorker;

class AbstractThreadPool : public thread::Executor {
 public:
  int num_pending_closures() const override { return queue_count(); }
  virtual int queue_count() const = 0;
};

// A fixed number of worker threads that take closures from one shared
// first-in-first-out queue. A closure runs under the request context of the
// thread that submitted it. On a one-worker pool closures run strictly in
// submission order.
//
// Submissions are accepted from any thread until the destructor begins. The
// destructor of a started pool runs everything queued and every pending
// delayed submission, then joins the workers; it must not run on a worker.
class ThreadPool : public AbstractThreadPool {
 public:
  // Default options with 64 KiB stacks; unbounded queue. A count of 0 is
  // raised to 1 with a warning.
  ThreadPool(absl::string_view name_prefix, int num_threads);
  ThreadPool(const thread::Options& options, absl::string_view name_prefix,
             int num_threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() override;

  // Starts the worker threads; once. When a worker cannot be created the
  // error is returned; workers started before it keep serving the queue.
  absl::Status StartWorkers();

  void Schedule(absl::AnyInvocable<void() &&> fn) override;
  // Always accepted: the queue is unbounded.
  bool TrySchedule(absl::AnyInvocable<void() &&> fn) override;
  // Accepted only when an idle worker waits for it.
  bool ScheduleIfReadyToRun(absl::AnyInvocable<void() &&> fn) override;
  void ScheduleAfterForMigration(absl::Duration delay,
                                 absl::AnyInvocable<void() &&> fn) override;
  void ScheduleAt(absl::Time time, absl::AnyInvocable<void() &&> fn) override;
  // Queues a repeatable closure the caller owns, without allocating: it runs
  // once per call, and may be queued again while it runs. It must outlive
  // the pool or its last run; the pool never deletes it.
  void ScheduleRepeatable(Closure* closure);

  // Queued closures; delayed and running ones are not counted.
  int queue_count() const override { return queue_->count(); }
  int queue_capacity() const { return queue_->capacity(); }
  int num_threads() const { return num_threads_; }
  const thread::Options& thread_options() const { return options_; }
  std::string thread_name_prefix() const { return name_prefix_; }
  int64_t watchdog_timeout() const { return watchdog_timeout_; }

  // Before StartWorkers() only.
  void SetStackSize(size_t bytes);
  void SetFIFOScheduling();
  void SetNiceLevel(int level);
  void SetThreadNamePrefix(absl::string_view name_prefix);
  // Seconds a single closure may run before its worker's watchdog expires;
  // 0: no watchdog.
  void SetWatchdogTimeout(int64_t seconds);
  // Takes ownership; the callback must be null or repeatable.
  void SetWatchdogCallback(Callback1<WatchDog*>* callback);
  // Takes ownership; the closure must be null or repeatable.
  void SetWatchdogCallback(Closure* callback);

 private:
  void Construct(int num_threads, int queue_capacity);
  // Appends without waiting; the add function of the delayed submissions.
  void ForcePut(absl::AnyInvocable<void() &&> fn);
  // Frees closures that can no longer run, saying so.
  void DropQueued(absl::string_view why);

  std::unique_ptr<ThreadWorkerQueue<Closure*>> queue_;
  std::vector<std::unique_ptr<ThreadPoolWorker>> workers_;
  int num_threads_ = 0;
  bool started_ = false;
  int num_started_ = 0;
  absl::Notification shutdown_;
  thread::Options options_;
  int64_t watchdog_timeout_ = 0;
  std::unique_ptr<Callback1<WatchDog*>> watchdog_callback_;
  std::string name_prefix_;
  std::unique_ptr<thread::CpuSubContainer> subcontainer_;
  std::unique_ptr<thread::AddAfterHelper> add_after_helper_;
};

#endif  // THREAD_THREAD_POOL_H_
