/*
 * Implements an Executor over a ThreadPool. Create validates the ThreadPoolExecutorOptions
 * extension, translates it into ThreadOptions, and constructs the executor. Each constructor
 * starts the workers at once and keeps the outcome in `start_status_`. Create returns that failure
 * instead of an executor. Schedule and AddTask hand work straight to the pool.
 */
#include "framework/thread_pool_executor.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "framework/deps/cpu_util.h"
#include "framework/thread_pool_executor.pb.h"

namespace orvanta {
namespace {

// Used when neither the options nor the constructor give a name prefix.
constexpr char kDefaultNamePrefix[] = "kavemi";

}  // namespace

absl::StatusOr<Executor*> ThreadPoolExecutor::Create(
    const kavemi::KavemiOptions& extendable_options) {
  const kavemi::ThreadPoolExecutorOptions& options =
      extendable_options.GetExtension(kavemi::ThreadPoolExecutorOptions::ext);
  // num_threads has no default: leaving it unset is an error rather than a guess.
  if (!options.has_num_threads()) {
    return absl::InvalidArgumentError(
        "num_threads is not specified in ThreadPoolExecutorOptions.");
  }
  // Zero or negative counts are rejected before any pool is built.
  if (options.num_threads() <= 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The num_threads field in ThreadPoolExecutorOptions should be "
        "positive but is ",
        options.num_threads()));
  }
  ThreadOptions thread_options;
  if (options.has_stack_size()) {
    // stack_size is optional, but a value that is set must be positive; unset leaves the
    // ThreadOptions default.
    if (options.stack_size() <= 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "The stack_size field in ThreadPoolExecutorOptions should be "
          "positive but is ",
          options.stack_size()));
    }
    thread_options.set_stack_size(options.stack_size());
  }
  if (options.has_nice_priority_level()) {
    thread_options.set_nice_priority_level(options.nice_priority_level());
  }
  if (options.has_thread_name_prefix()) {
    thread_options.set_name_prefix(options.thread_name_prefix());
  }
  // HIGH and LOW pin the workers to the inferred faster or slower cores. Any other value leaves
  // the CPU set unset.
  switch (options.require_processor_performance()) {
    case kavemi::ThreadPoolExecutorOptions::HIGH:
      thread_options.set_cpu_set(InferHigherCoreIds());
      break;
    case kavemi::ThreadPoolExecutorOptions::LOW:
      thread_options.set_cpu_set(InferLowerCoreIds());
      break;
    default:
      break;
  }
  // Held in a unique_ptr so that the failure return below destroys the half-started executor.
  auto executor = std::make_unique<ThreadPoolExecutor>(thread_options,
                                                       options.num_threads());
  if (!executor->start_status_.ok()) return executor->start_status_;
  // Ownership passes to the caller as a raw pointer.
  return executor.release();
}

ThreadPoolExecutor::ThreadPoolExecutor(int num_threads)
    : thread_pool_(kDefaultNamePrefix, num_threads) {
  Start();
}

// An empty prefix in the options falls back to kDefaultNamePrefix, matching the single-argument
// constructor.
ThreadPoolExecutor::ThreadPoolExecutor(const ThreadOptions& thread_options,
                                       int num_threads)
    : thread_pool_(thread_options,
                   thread_options.name_prefix().empty()
                       ? kDefaultNamePrefix
                       : thread_options.name_prefix(),
                   num_threads) {
  Start();
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  VLOG(2) << "Terminating thread pool.";
}

void ThreadPoolExecutor::Start() {
  // Constructors cannot return a status, so the result is stored. Only Create inspects it; direct
  // construction just logs the failure.
  start_status_ = thread_pool_.StartWorkers();
  if (!start_status_.ok()) {
    LOG(ERROR) << "Could not start the thread pool: " << start_status_;
    return;
  }
  VLOG(2) << "Started thread pool with " << thread_pool_.num_threads()
          << " threads.";
}

void ThreadPoolExecutor::Schedule(std::function<void()> task) {
  thread_pool_.Schedule(std::move(task));
}

void ThreadPoolExecutor::AddTask(TaskQueue* queue) {
  // The queue's own closure is scheduled repeatably, so each call adds one run of the queue's next
  // task without a new allocation.
  thread_pool_.ScheduleRepeatable(queue->run_next_task_closure());
}

REGISTER_EXECUTOR(ThreadPoolExecutor);

}  // namespace orvanta
