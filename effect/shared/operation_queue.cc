/*
 * Creates either a queue backed by a single-worker thread pool or one that runs each task inline,
 * chosen by `threaded`. Both run tasks one at a time in schedule order.
 */
#include "effect/shared/operation_queue.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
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
    // The mutex keeps tasks from different calling threads one at a time, and the caller blocks
    // until its own task returns.
    absl::MutexLock lock(&mutex_);
    task();
  }

 private:
  absl::Mutex mutex_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<OperationQueue>> OperationQueue::Make(
    const std::string& name, bool threaded) {
  if (!threaded) return std::make_unique<SynchronousOperationQueue>();
  // A single worker is what keeps tasks from overlapping and in order.
  auto pool = std::make_unique<orvanta::ThreadPool>(name, 1);
  // The host's process may be out of threads: its caller fails, the
  // process goes on.
  if (absl::Status started = pool->StartWorkers(); !started.ok()) {
    // Keeps the pool's error code but adds the queue's name to the message.
    return absl::Status(started.code(),
                        absl::StrCat("Cannot start the worker of queue ", name,
                                     ": ", started.message()));
  }
  return std::make_unique<ThreadpoolOperationQueue>(std::move(pool));
}

}  // namespace ombrix::effect::shared
