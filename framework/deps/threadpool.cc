/*
 * Adapts framework ThreadOptions to the core thread pool. A zero stack size is replaced by
 * kDefaultStackSize, and only the stack size and nice level are passed to the core options. The
 * name prefix comes from the constructor argument, and every call is forwarded to pool_.
 */
#include "framework/deps/threadpool.h"

#include <utility>

#include "thread/options.h"

namespace orvanta {
namespace {

// A stack size of 0 means "pool default" and becomes 8 MiB; any other value is kept.
ThreadOptions WithStackSize(ThreadOptions options) {
  if (options.stack_size() == 0) {
    options.set_stack_size(ThreadPool::kDefaultStackSize);
  }
  return options;
}

// cpu_set and name_prefix are not copied into the core options.
thread::Options CoreOptions(const ThreadOptions& options) {
  thread::Options core;
  core.set_stack_size(options.stack_size());
  core.set_nice_priority_level(options.nice_priority_level());
  return core;
}

}  // namespace

ThreadPool::ThreadPool(const std::string& name_prefix, int num_threads)
    : ThreadPool(ThreadOptions(), name_prefix, num_threads) {}

// pool_ is initialised before thread_options_, so the default is applied again. The stored options
// then report the stack size the workers really get.
ThreadPool::ThreadPool(const ThreadOptions& thread_options,
                       const std::string& name_prefix, int num_threads)
    : pool_(CoreOptions(WithStackSize(thread_options)), name_prefix,
            num_threads),
      thread_options_(WithStackSize(thread_options)) {}

absl::Status ThreadPool::StartWorkers() { return pool_.StartWorkers(); }

void ThreadPool::Schedule(std::function<void()> callback) {
  pool_.Schedule(std::move(callback));
}

void ThreadPool::ScheduleRepeatable(Closure* closure) {
  pool_.ScheduleRepeatable(closure);
}

}  // namespace orvanta
