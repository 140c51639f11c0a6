/*
 * Starts up to two detached helper threads, each at most once per process and only when its flag
 * is set. The exit watcher sleeps until the process is marked dying, which an atexit handler does.
 * It then gives exit() a timeout, after which it sends SIGTRAP to the main thread and finally
 * calls _exit(2). A second sleeping helper acts as a backstop that ends the process in any case.
 * The liveness watcher ticks every registered thread's per-thread semaphore once a second and
 * checks the watchdog every third second.
 */
#include "thread/process_watchers.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "absl/base/call_once.h"
#include "absl/flags/flag.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "compat/log/log.h"
#include "thread/live_thread.h"
#include "base/commandlineflags.h"
#include "base/malloc_extension.h"
#include "base/process_state.h"
#include "base/stacktrace.h"
#include "thread/options.h"
#include "thread/thread.h"
#include "thread/thread_flags.h"
#include "thread/watchdog.h"

namespace {

// The exit timeout's built-in value: TAVORO_EXIT_TIMEOUT_SECONDS when set,
// else 180 under a task handle, else 30. A value that does not parse is
// reported and ignored rather than ending the process at load.
int32_t DefaultExitTimeoutSeconds() {
  // The fallback applies only when the variable is unset.
  return Int32FromEnv("TAVORO_EXIT_TIMEOUT_SECONDS",
                      getenv("HIVEL_TASK_HANDLE") != nullptr ? 180 : 30);
}

}  // namespace

// The default is computed when the flag is defined, so the environment is read at that point.
ABSL_FLAG(int32_t, exit_timeout_seconds, DefaultExitTimeoutSeconds(),
          "Send a `SIGTRAP` to the main thread if `exit()` takes longer than "
          "this duration in seconds.");

namespace thread {
namespace internal {
namespace {

constexpr size_t kHelperStackSize = 28672;

// Coverage builds run slower; their waits are stretched.
int SlowdownFactor() {
#if defined(ORV_COVERAGE_BUILD)
  return 5;
#else
  return 1;
#endif
}

// The same sizing as a Thread's: the stack plus static TLS, page-rounded.
size_t HelperStackSize() {
  Options options;
  options.set_stack_size(kHelperStackSize);
  return RequiredStackSize(options);
}

// A detached raw thread with a small stack; false when it cannot be started.
bool StartHelperThread(void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Each step runs only if the previous one succeeded. The attributes are destroyed on every path
  // once pthread_attr_init has succeeded.
  if (err == 0) err = pthread_attr_setstacksize(&attr, HelperStackSize());
  pthread_t handle;
  if (err == 0) err = pthread_create(&handle, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    LOG(ERROR) << "can't start helper thread: " << strerror(err);
    return false;
  }
  return true;
}

void SleepSeconds(int64_t seconds) { absl::SleepFor(absl::Seconds(seconds)); }

void* SleepAndDie(void* seconds) {
  // The number of seconds arrives as an integer carried in the pointer argument. The process exits
  // with status 2 once the sleep ends.
  SleepSeconds(reinterpret_cast<intptr_t>(seconds));
  _exit(2);
}

void* ExitTimeoutWatcher(void*) {
  Thread_RegisterExternalThread("ExitTimeoutWatcher");
  // The thread is marked idle while it polls and busy once the exit path begins.
  tcmalloc::MallocExtension::MarkThreadIdle();
  while (!base::ProcessIsDying()) SleepSeconds(1);
  tcmalloc::MallocExtension::MarkThreadBusy();
  const int64_t timeout = absl::GetFlag(FLAGS_exit_timeout_seconds);
  const int64_t b = SlowdownFactor();
  // The backstop outlasts both phases by 5 seconds. With timeout 30 and factor 1, SIGTRAP comes at
  // 30 s, _exit at 45 s and the backstop at 50 s.
  const intptr_t backstop = static_cast<intptr_t>(timeout * b + 15 * b + 5);
  if (!StartHelperThread(&SleepAndDie, reinterpret_cast<void*>(backstop))) {
    // If the backstop cannot start, the process ends at once.
    _exit(2);
  }
  SleepSeconds(timeout * b);
  base::DebugWriteToStderr("exit() hanging: killing process with SIGTRAP\n",
                           nullptr);
  kill(GetMainThreadPid(), SIGTRAP);
  SleepSeconds(15 * b);
  base::DebugWriteToStderr("exit() hanging: exiting process with _exit()\n",
                           nullptr);
  _exit(2);
}

void* ThreadLivenessWatcher(void*) {
  Thread_RegisterExternalThread("ThreadLivenessWatcher");
  tcmalloc::MallocExtension::MarkThreadIdle();
  // Because `second` starts at 1, CheckAlive runs at seconds 1, 4, 7 and so on.
  for (int64_t second = 1;; ++second) {
    SleepSeconds(1);
    Thread_ForEachLiveThread(
        +[](void*, const LiveThread* thread) {
          absl::synchronization_internal::PerThreadSem::Tick(
              thread->identity());
        },
        nullptr);
    if (second % 3 == 1) WatchDog::CheckAlive();
  }
  return nullptr;
}

absl::once_flag exit_watcher_once;
absl::once_flag liveness_watcher_once;

}  // namespace

void MaybeStartProcessWatchers() {
  if (absl::GetFlag(FLAGS_watch_pthread_manager)) {
    // call_once means repeated calls start at most one exit watcher. The atexit handler is
    // registered only when the watcher actually started.
    absl::call_once(exit_watcher_once, [] {
      if (StartHelperThread(&ExitTimeoutWatcher, nullptr)) {
        atexit(&base::SignalThatProcessIsDying);
      }
    });
  }
  if (absl::GetFlag(FLAGS_watch_thread_liveness)) {
    absl::call_once(liveness_watcher_once, [] {
      StartHelperThread(&ThreadLivenessWatcher, nullptr);
    });
  }
}

}  // namespace internal
}  // namespace thread
