/*
 * Defines the thread library's command-line flags declared in thread_flags.h; the stack and guard
 * sizes feed every default-constructed thread::Options.
 */
#include "thread/thread_flags.h"

#include <cstdint>

#include "absl/flags/flag.h"

// Zero and negative values both mean the built-in default: Options clamps negatives to zero, and
// RequiredStackRoom replaces zero.
ABSL_FLAG(int32_t, default_thread_stack_size, 0,
          "Set the size of the stack for any thread that doesn't explictly "
          "specify a stack size using SetStackSize()");
// In thread.cc zero or a negative value selects kDefaultGuardSize, and any value is rounded up to
// whole pages before use.
ABSL_FLAG(int32_t, default_thread_stack_guard, 0,
          "Bytes to use for the stack guard.  If you suspect stack overflow, "
          "you may catch the problem earlier by setting a large value, such as "
          "1048576.  Defaults to zero, which uses 1MByte in 64-bit binaries and "
          "16kBytes in 32-bit binaries.");
// Both watchers can end the process (SIGTRAP, _exit), which a library must
// never do to its host unasked: they run only when switched on.
ABSL_FLAG(bool, watch_pthread_manager, false,
          "Run exit() deadlock watcher thread");
ABSL_FLAG(bool, watch_thread_liveness, false,
          "Enable watchdogs; this flag may be renamed in the future to more "
          "accurately describe what it does, the current name was kept for "
          "historical reasons (when it controlled both watchdogs and the "
          "thread liveness watcher, which has been deleted).");
ABSL_FLAG(bool, use_thread_subcontainers, false,
          "Enable CPU subcontainers. Each threadpool will create a CPU "
          "subcontainer, so that threadspools have roughly the same CPU "
          "shares, regardless of the number of threads in each. For more "
          "details, see tavoro3/thread/cpu_subcontainer.");
ABSL_FLAG(bool, use_io_priority, true, "DEPRECATED: this flag has no effect.");
