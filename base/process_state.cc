/*
 * Holds process-wide failure state and the flag-driven policy for signal handlers. RunOnFailure
 * appends callbacks under a mutex into a list that failure-path code may read without locking.
 * Growth publishes new arrays with release stores and keeps replaced arrays alive. The install_*
 * and alternate-stack flags feed pure policy helpers in base::internal, which the public wrappers
 * combine with checks of the live signal table, the dlsym lookup and the allocator's stack
 * multiplier. The debugger command flag is copied on each update into a fixed array under a
 * spinlock, and the dying state is a single release/acquire boolean.
 */
#include "base/process_state.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"
#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "base/malloc_extension.h"
#include "base/stacktrace.h"
#include "compat/log/check.h"
#include "compat/log/log.h"

namespace {

// The allocator property that scales the alternate signal stack size.
constexpr char kStackSizeMultiplierProperty[] =
    "allocator.stack_size_multiplier";

std::atomic<bool> process_is_dying{false};
// The thread handling a failure signal; nothing in this library sets it.
std::atomic<std::int32_t> failed_thread_id{-1};

struct FailureEntry {
  FailureCallback callback;
  void* arg;
  // The value RunOnFailure returned for this entry.
  std::int32_t ticket;
};
// Read without a lock on the failure path: a reader loads `size` (acquire)
// and then `entries`; the writer fills an entry or a grown array before it
// publishes the array and then the size, so every entry below the size a
// reader saw is complete.
struct FailureList {
  std::atomic<int> size{0};
  int capacity = 0;  // Writer only.
  std::atomic<FailureEntry*> entries{nullptr};
};

// Serializes writers of the failure list; lock-free readers never take it.
ABSL_CONST_INIT absl::Mutex failure_mu(absl::kConstInit);
// While a writer edits the list, the pointer is null, so a lock-free reader sees either no list or
// one whose published size and entries are complete.
std::atomic<FailureList*> unsafe_failure_list{nullptr};
std::int32_t failure_ticket ABSL_GUARDED_BY(failure_mu) = 0;
// Arrays replaced by growth; a lock-free reader may still be walking one.
std::vector<FailureEntry*>* retired_entries ABSL_GUARDED_BY(failure_mu) =
    nullptr;

ABSL_CONST_INIT absl::base_internal::SpinLock debugger_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
// Holds the command and its terminator, so at most 1023 characters.
char debugger_command[1024] ABSL_GUARDED_BY(debugger_lock) = {};

void SetDebuggerCommand(const std::string& cmd) {
  absl::base_internal::SpinLockHolder lock(&debugger_lock);
  // A command of 1024 or more characters aborts, since the terminator must also fit.
  CHECK(cmd.size() < sizeof(debugger_command));
  std::memcpy(debugger_command, cmd.c_str(), cmd.size() + 1);
}

}  // namespace

ABSL_DECLARE_FLAG(bool, skip_address_map);

ABSL_FLAG(std::string, debugger_command, "",
          "Command run on failure to attach a debugger to the process")
    .OnUpdate([] { SetDebuggerCommand(absl::GetFlag(FLAGS_debugger_command)); });
ABSL_FLAG(bool, infinite_loop_on_signal, false,
          "Loop forever in the failure signal handler");
ABSL_FLAG(bool, suppress_failure_output, false,
          "Write nothing from the failure signal handler");
ABSL_FLAG(int32_t, stacktrace_timeout, 300,
          "Seconds allowed for dumping stacks on failure");
ABSL_FLAG(bool, test_indicate_sighandler_done, false,
          "Report when the failure signal handler has finished");

ABSL_FLAG(bool, install_signal_handlers, true,
          "Install the default signal handlers");
ABSL_FLAG(std::string, install_named_signal_handlers,
          "failure,profiling,stackdump",
          "Comma-separated handler names or signal numbers to install; a "
          "leading '-' disables one. The last matching item wins.");
ABSL_FLAG(bool, use_alternate_stack_for_signal_handlers, true,
          "Run signal handlers on an alternate stack");
ABSL_FLAG(bool, alarm_on_failure, true,
          "Arm an alarm while the failure signal handler runs");

void (*thread_stack_dumper)(void*) = DefaultStackDumper;

// Returns getpid(), the same value on every thread.
int GetMainThreadPid() { return static_cast<int>(::getpid()); }

std::int32_t RunOnFailure(FailureCallback callback, void* arg) {
  absl::MutexLock lock(&failure_mu);
  // The list is taken out of the published pointer for the duration of the edit and put back at
  // the end.
  FailureList* list = unsafe_failure_list.exchange(nullptr);
  if (list == nullptr) list = new FailureList;
  const int size = list->size.load(std::memory_order_relaxed);
  FailureEntry* entries = list->entries.load(std::memory_order_relaxed);
  // Tickets are pre-incremented from 0, so the first call returns 1.
  std::int32_t ticket = ++failure_ticket;
  // Capacity grows 0 -> 4 -> 8 -> 16. The replaced array is retired, not freed, because a
  // lock-free reader may still be walking it.
  if (size == list->capacity) {
    list->capacity = std::max(4, list->capacity * 2);
    auto* grown = new FailureEntry[list->capacity];
    std::copy(entries, entries + size, grown);
    if (entries != nullptr) {
      if (retired_entries == nullptr) {
        retired_entries = new std::vector<FailureEntry*>;
      }
      retired_entries->push_back(entries);
    }
    entries = grown;
  }
  entries[size] = FailureEntry{callback, arg, ticket};
  // The array is published before the size, so a reader that acquires size N finds N complete
  // entries in the array it loads next.
  list->entries.store(entries, std::memory_order_release);
  list->size.store(size + 1, std::memory_order_release);
  unsafe_failure_list.store(list, std::memory_order_release);
  return ticket;
}

void DefaultStackDumper(void*) {
  if (absl::GetFlag(FLAGS_skip_address_map)) return;
  std::string map;
  // The whole map is gathered into one string and logged as a single line.
  base::DumpAddressMap(base::DebugWriteToString, &map);
  LOG(INFO) << map;
}

bool UseAlternateSignalHandlerStack() {
  // An empty handler list also turns alternate stacks off, even when the other two flags are true.
  return absl::GetFlag(FLAGS_install_signal_handlers) &&
         !absl::GetFlag(FLAGS_install_named_signal_handlers).empty() &&
         absl::GetFlag(FLAGS_use_alternate_stack_for_signal_handlers);
}

int GetRequiredAlternateSignalStackSize() {
  // Allocators that instrument stacks need them larger by this factor.
  static const int multiplier = [] {
    // The property is read only once, on the first call. A missing or zero value gives a
    // multiplier of 1.
    std::optional<std::uint64_t> value =
        tcmalloc::MallocExtension::GetNumericProperty(
            kStackSizeMultiplierProperty);
    return value.has_value() && *value > 0 ? static_cast<int>(*value) : 1;
  }();
  // sysconf returns -1 when a value is unknown; AlternateSignalStackSize then uses the 64 KiB
  // floor and skips rounding.
  return base::internal::AlternateSignalStackSize(
      ::sysconf(_SC_SIGSTKSZ), ::sysconf(_SC_PAGESIZE), multiplier);
}

bool ShouldInstallDefaultSignalHandler(const char* name, int signo) {
  return base::internal::DefaultSignalHandlerFlagEnabled(name, signo) &&
         !base::internal::SignalHasExistingHandler(signo);
}

bool UseAlternateStackForSignal(int signo) {
  // A loaded foreign runtime with its own signal handling needs them always.
  static const bool has_cgo = ::dlsym(RTLD_DEFAULT, "x_cgo_init") != nullptr;
  if (has_cgo) return true;
  if (!absl::GetFlag(FLAGS_use_alternate_stack_for_signal_handlers)) {
    return false;
  }
  // Only these seven signals use the alternate stack; SIGUSR1, for example, runs on the thread's
  // normal stack.
  switch (signo) {
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGTERM:
      return true;
    default:
      return false;
  }
}

bool InFailureSignalHandler() {
  // While failed_thread_id holds -1 it matches no thread id, so this returns false.
  return failed_thread_id.load(std::memory_order_relaxed) ==
         absl::log_internal::CurrentTid();
}

namespace base {

// The acquire load pairs with the release store below, so writes made before
// SignalThatProcessIsDying are visible to a reader that sees true.
bool ProcessIsDying() { return process_is_dying.load(std::memory_order_acquire); }
void SignalThatProcessIsDying() {
  process_is_dying.store(true, std::memory_order_release);
}

namespace internal {

bool SignalHasExistingHandler(int signo) {
  struct sigaction action;
  // If querying the signal fails, for example for an invalid number, the signal counts as having
  // no handler.
  if (::sigaction(signo, nullptr, &action) != 0) return false;
  // With SA_SIGINFO the handler lives in sa_sigaction; otherwise the default and ignore
  // dispositions do not count as handlers.
  if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

bool DefaultSignalHandlerFlagEnabled(const char* name, int signo) {
  bool enabled;
  // "pipe" and "hup" start enabled even when install_signal_handlers is false. Every other name
  // needs that flag and a matching item in the list.
  if (std::strcmp(name, "pipe") == 0 || std::strcmp(name, "hup") == 0) {
    enabled = true;
  } else if (!absl::GetFlag(FLAGS_install_signal_handlers)) {
    return false;
  } else {
    enabled = false;
  }
  const std::string signal_number = std::to_string(signo);
  const std::string items = absl::GetFlag(FLAGS_install_named_signal_handlers);
  // Each matching item overwrites the result, so the last match wins. For stackdump/30,
  // "-stackdump,30" gives false and then true.
  for (absl::string_view item : absl::StrSplit(items, ',')) {
    bool enable = true;
    if (!item.empty() && item.front() == '-') {
      enable = false;
      item.remove_prefix(1);
    }
    // An item matches either the handler name or the signal number in decimal.
    if (item == name || item == signal_number) enabled = enable;
  }
  return enabled;
}

int AlternateSignalStackSize(long min_stack_size, long page_size,
                             int multiplier) {
  // The size has a 64 KiB floor and is rounded up to whole pages. For example, 70000 with
  // 4096-byte pages gives 18 pages, 73728, and a multiplier of 2 turns 65536 into 131072.
  long size = std::max(min_stack_size, 65536L);
  // A page size of zero or less skips the rounding.
  if (page_size > 0) size = (size + page_size - 1) / page_size * page_size;
  return static_cast<int>(size * std::max(1, multiplier));
}

}  // namespace internal
}  // namespace base
