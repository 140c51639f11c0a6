#ifndef FRAMEWORK_THREAD_POOL_EXECUTOR_H_
#define FRAMEWORK_THREAD_POOL_EXECUTOR_H_

#include <functional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/deps/thread_options.h"
#include "framework/deps/threadpool.h"
#include "framework/executor.h"
#include "framework/kavemi_options.pb.h"

namespace orvanta {

// Runs tasks on a pool of worker threads started at construction; tasks run
// first in, first out, up to num_threads at once. The destructor returns
// after every task scheduled before it has run.
class ThreadPoolExecutor : public Executor {
 public:
  // From the kavemi.ThreadPoolExecutorOptions extension; the caller owns the
  // executor.
  static absl::StatusOr<Executor*> Create(
      const kavemi::KavemiOptions& extendable_options);

  // Workers named "kavemi" unless the options name them.
  explicit ThreadPoolExecutor(int num_threads);
  ThreadPoolExecutor(const ThreadOptions& thread_options, int num_threads);
  ~ThreadPoolExecutor() override;

  void Schedule(std::function<void()> task) override;
  // One task per call; queues the queue's own closure, allocating nothing.
  void AddTask(TaskQueue* queue) override;
  // A worker waiting for its queue delays the pool's other tasks by that
  // wait at most: the other workers take them meanwhile.
  bool TasksMayWaitForWork() const override { return true; }

  const ThreadOptions& thread_options() const {
    return thread_pool_.thread_options();
  }

 private:
  void Start();

  ThreadPool thread_pool_;
  // Whether the workers started; Create reports a failure.
  absl::Status start_status_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_THREAD_POOL_EXECUTOR_H_
