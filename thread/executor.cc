/*
 * Defines the process flags that pick the default executor and its thread count, the base
 * ScheduleMany, and the per-thread current-executor slot. ScheduleMany forwards to the
 * implementation's Schedule, and the slot is handed out by address so callers can both read and
 * set it.
 */
#include "thread/executor.h"

#include <cstdint>
#include <string>
#include <utility>

#include "absl/flags/flag.h"

ABSL_FLAG(std::string, default_executor, "threadpool",
          "Implementation to use for the process's default executor, as "
          "returned from thread::Executor::DefaultExecutor(). If the requested "
          "implementation is not known (e.g., a typo or not linked into the "
          "binary), the process will crash. Defaults to \"threadpool\". "
          "Supported values are \"threadpool\" and \"eventmanager2\". Explicit "
          "calls to thread::Executor::SetDefaultExecutor() override this flag.");
ABSL_FLAG(int32_t, default_executor_threads, 0,
          "If > 0, the number of threads to use for the default executor.  "
          "Otherwise, one thread per physical cpu (max 32), with at least two "
          "threads in debug mode to force multi-threaded behavior.");

namespace thread {

void Executor::ScheduleMany(absl::Span<absl::AnyInvocable<void() &&>> fns) {
  // Each element is moved out, so the span is left holding moved-from callables; Schedule sees
  // them in span order, but when each runs depends on the implementation.
  for (auto& fn : fns) Schedule(std::move(fn));
}

Executor** Executor::CurrentExecutorPointerInternal() {
  // thread_local gives every thread its own slot; it stays null until something stores through the
  // returned pointer.
  thread_local Executor* current = nullptr;
  return &current;
}

}  // namespace thread
