#ifndef FRAMEWORK_DEPS_THREADPOOL_H_
#define FRAMEWORK_DEPS_THREADPOOL_H_

#include <cstddef>
#include <functional>
#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "framework/deps/thread_options.h"
#include "thread/thread_pool.h"

namespace orvanta {

// The framework's pool of named worker threads over the core thread pool.
// Schedule may be called from any thread, workers included; the destructor
// runs every task scheduled before it, then joins the workers.
class ThreadPool {
 public:
  // Worker stack size when the options give none. Calculators call into GL
  // and Vulkan drivers (shader compilers among them) on these threads, so
  // they get the stack an ordinary Linux thread gets; untouched stack pages
  // cost address space only.
  static constexpr size_t kDefaultStackSize = 8 * 1024 * 1024;

  ThreadPool(const std::string& name_prefix, int num_threads);
  ThreadPool(const ThreadOptions& thread_options,
             const std::string& name_prefix, int num_threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Once. Fails when a worker thread cannot be created.
  absl::Status StartWorkers();
  void Schedule(std::function<void()> callback);
  // Queues a repeatable closure the caller owns, allocating nothing (see
  // ::ThreadPool::ScheduleRepeatable).
  void ScheduleRepeatable(Closure* closure);

  int num_threads() const { return pool_.num_threads(); }
  // With the stack size the workers really get.
  const ThreadOptions& thread_options() const { return thread_options_; }

 private:
  ::ThreadPool pool_;
  ThreadOptions thread_options_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_DEPS_THREADPOOL_H_
