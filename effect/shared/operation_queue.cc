#include "effect/shared/operation_queue.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "framework/deps/threadpool.h"

namespace ombrix::effect::shared {
namespace {

class ThreadpoolOperationQueue : public OperationQueue {
 public:
  explicit ThreadpoolOperationQueue(std::unique_ptr<orvanta::ThreadPool> pool)
      : pool_(std::move(pool)) {}

  void Schedule(const std::function<void()>& task) override {
    pool_->Schedule(task);
  }

 private:
  // One worker, so tasks never overlap.
  std::unique_ptr<orvanta::ThreadPool> pool_;
};

class SynchronousOperationQueue : public OperationQueue {
 public:
  void Schedule(const std::function<void()>& task) override {
    absl::MutexLock lock(&mutex_);
    task();
  }

 private:
  absl::Mutex mutex_;
};

}  // namespace

std::unique_ptr<OperationQueue> OperationQueue::Make(const std::string& name,
                                                     bool threaded) {
  if (!threaded) return std::make_unique<SynchronousOperationQueue>();
  auto pool = std::make_unique<orvanta::ThreadPool>(name, 1);
  // A process that cannot start one thread cannot run effects at all.
  absl::Status started = pool->StartWorkers();
  CHECK(started.ok()) << "Cannot start the worker of queue " << name << ": "
                      << started;
  return std::make_unique<ThreadpoolOperationQueue>(std::move(pool));
}

}  // namespace ombrix::effect::shared
