#include "thread/live_thread.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "absl/base/call_once.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/sysinfo.h"
#include "absl/debugging/stacktrace.h"
#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "base/per_thread.h"
#include "base/process_state.h"
#include "base/stacktrace.h"
#include "thread/raw_printer.h"

ABSL_DECLARE_FLAG(bool, skip_address_map);
ABSL_DECLARE_FLAG(bool, symbolize_stacktrace);

// The signal that makes a thread capture its own stack.
constexpr int kStackCaptureSignal = SIGPWR;

// The process-wide list of records. Publishing is lock-free (a stack of new
// records); merging them into the list, iterating and removing take `mu_`.
class LiveThreadList {
 public:
  static LiveThreadList& Get() {
    static auto* list = new LiveThreadList();  // lives until the process ends
    return *list;
  }

  void Publish(LiveThread* thread) {
    LiveThread* head = new_live_.load(std::memory_order_relaxed);
    do {
      thread->next_new_ = head;
    } while (!new_live_.compare_exchange_weak(head, thread,
                                              std::memory_order_release,
                                              std::memory_order_relaxed));
  }

  void Remove(LiveThread* thread) {
    absl::MutexLock lock(&mu_);
    Merge();
    thread->generation_ = std::numeric_limits<int64_t>::max();
    // Iterations pin the records they work on outside the lock.
    mu_.Await(absl::Condition(
        +[](LiveThread* t) { return t->users_ == 0; }, thread));
    (thread->prev_ != nullptr ? thread->prev_->next_ : front_) = thread->next_;
    (thread->next_ != nullptr ? thread->next_->prev_ : back_) = thread->prev_;
  }

  // Visits the records in the order they became live. Records merged or
  // being removed during the walk are skipped.
  void ForEach(void (*fn)(void*, LiveThread*), void* arg) {
    absl::MutexLock lock(&mu_);
    Merge();
    const int64_t generation = generation_;
    for (LiveThread* t = back_; t != nullptr; t = t->prev_) {
      if (t->generation_ > generation) continue;
      ++t->users_;
      mu_.Unlock();
      fn(arg, t);
      mu_.Lock();
      --t->users_;
    }
  }

  // Never blocks; false when the registry is locked.
  bool ForEachSignalSafe(void (*fn)(void*, LiveThread*), void* arg) {
    if (!mu_.TryLock()) return false;
    Merge();
    for (LiveThread* t = back_; t != nullptr; t = t->prev_) fn(arg, t);
    mu_.Unlock();
    return true;
  }

 private:
  void Merge() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    LiveThread* taken = new_live_.exchange(nullptr, std::memory_order_acquire);
    if (taken == nullptr) return;
    ++generation_;
    // Newest first: each goes behind the one linked before it, so the back
    // of the list holds the oldest record.
    LiveThread* after = nullptr;
    for (LiveThread* t = taken; t != nullptr; t = t->next_new_) {
      t->generation_ = generation_;
      t->prev_ = after;
      t->next_ = after != nullptr ? after->next_ : front_;
      if (t->next_ != nullptr) t->next_->prev_ = t;
      else back_ = t;
      (after != nullptr ? after->next_ : front_) = t;
      after = t;
    }
  }

  absl::Mutex mu_;
  LiveThread* front_ ABSL_GUARDED_BY(mu_) = nullptr;
  LiveThread* back_ ABSL_GUARDED_BY(mu_) = nullptr;
  int64_t generation_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<LiveThread*> new_live_{nullptr};
};

namespace {

// The calling thread's record, read by the capture signal's handler, and
// the per-thread slot whose exit-time destructor removes it.
thread_local LiveThread* tls_live_thread = nullptr;
std::atomic<int32_t> live_thread_key{0};

void DestroyLiveThread(void* record) {
  tls_live_thread = nullptr;
  delete static_cast<LiveThread*>(record);
}

thread_local const char* tls_fiber_name = nullptr;
thread_local size_t tls_fiber_name_size = 0;

// The thread that loads the library is "main".
const bool main_thread_registered = [] {
  (new LiveThread("main"))->MakeLive();
  return true;
}();

}  // namespace

LiveThread::LiveThread(absl::string_view name_prefix)
    : handle_(pthread_self()),
      identity_(
          absl::synchronization_internal::GetOrCreateCurrentThreadIdentity()),
      os_tid_(static_cast<int>(absl::base_internal::GetTID())) {
  const std::string prefix =
      name_prefix.empty() ? std::string("unnamed") : std::string(name_prefix);
  name_prefix_ = strdup(prefix.c_str());
  CHECK(static_cast<char*>(nullptr) != name_prefix_);
  CHECK(-1 != asprintf(&name_, "%s/%lld", prefix.c_str(),
                       static_cast<long long>(os_tid_)));
}

LiveThread::~LiveThread() {
  LiveThreadList::Get().Remove(this);
  free(name_prefix_);
  free(name_);
  if (alt_signal_stack_addr_ != nullptr) {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    if (sigaltstack(&disable, nullptr) != 0) {
      LOG(ERROR) << "Disabling alternate signal stack failed: "
                 << strerror(errno)
                 << ".  We may be executing on it; leaking it.";
    } else {
      CHECK(munmap(alt_signal_stack_addr_, alt_signal_stack_size_) != -1)
          << strerror(errno);
    }
  }
}

void LiveThread::MakeLive() {
  CHECK(static_cast<LiveThread*>(nullptr) == tls_live_thread);
  LiveThreadList::Get().Publish(this);
  PerThread::Allocate(&live_thread_key, &DestroyLiveThread);
  PerThread::Slot(live_thread_key.load(std::memory_order_acquire)) = this;
  tls_live_thread = this;
}

void LiveThread::set_creator_stack(absl::Span<void* const> pcs) {
  creator_stack_depth_ =
      static_cast<int>(std::min<size_t>(pcs.size(), kMaxCreatorStack));
  for (int i = 0; i < creator_stack_depth_; ++i) creator_stack_[i] = pcs[i];
}

LiveThread* Thread_GetMyLiveThread() { return tls_live_thread; }

void Thread_RegisterExternalThread(absl::string_view name) {
  if (tls_live_thread == nullptr) (new LiveThread(name))->MakeLive();
}

void Thread_ForEachLiveThread(void (*fn)(void*, const LiveThread*),
                              void* arg) {
  struct Visit {
    void (*fn)(void*, const LiveThread*);
    void* arg;
  } visit{fn, arg};
  LiveThreadList::Get().ForEach(
      +[](void* v, LiveThread* t) {
        auto* visit = static_cast<Visit*>(v);
        visit->fn(visit->arg, t);
      },
      &visit);
}

namespace thread {
namespace internal {
bool CaptureSignalUsesAlternateStack() {
  return UseAlternateSignalHandlerStack() &&
         UseAlternateStackForSignal(kStackCaptureSignal);
}
}  // namespace internal

void InternalSetCurrentFiberName(absl::string_view name) {
  tls_fiber_name = name.data();
  tls_fiber_name_size = name.size();
}
}  // namespace thread

namespace {

// Return addresses along the frame-pointer chain of an interrupted thread.
// Reads only within a window above the interrupted stack pointer, going
// strictly upwards, so a register that holds no frame pointer ends the walk
// instead of faulting.
int WalkFramePointers(const ucontext_t& uc, void** pcs, int max_depth) {
  constexpr uintptr_t kMaxStack = uintptr_t{8} << 20;
  const uintptr_t sp = static_cast<uintptr_t>(uc.uc_mcontext.gregs[REG_RSP]);
  uintptr_t fp = static_cast<uintptr_t>(uc.uc_mcontext.gregs[REG_RBP]);
  int depth = 0;
  while (depth < max_depth && fp >= sp && fp - sp < kMaxStack &&
         fp % sizeof(void*) == 0) {
    const auto* frame = reinterpret_cast<const uintptr_t*>(fp);
    const uintptr_t next = frame[0];
    const uintptr_t ret = frame[1];
    if (ret == 0) break;
    pcs[depth++] = reinterpret_cast<void*>(ret);
    if (next <= fp) break;
    fp = next;
  }
  return depth;
}

// Captures the calling thread's stack. `uc` is the signal context when the
// capture runs in the capture signal's handler.
void CaptureStack(int skip, const ucontext_t* uc, StackTrace* trace) {
  if (uc != nullptr) {
    trace->context = *uc;
  } else {
    memset(&trace->context, 0, sizeof(trace->context));
  }
  void* ip = reinterpret_cast<void*>(trace->context.uc_mcontext.gregs[REG_RIP]);
  // The C library's unwinder reads unwind tables, so it also crosses code
  // built without frame pointers, and steps through the signal frame.
  void* raw[StackTrace::kMaxDepth + 16];
  const int raw_depth = backtrace(raw, StackTrace::kMaxDepth + 16);
  if (ip == nullptr) {
    // Leave out this function.
    trace->depth = 0;
    for (int i = 1; i < raw_depth && trace->depth < StackTrace::kMaxDepth; ++i) {
      trace->pcs[trace->depth++] = raw[i];
    }
  } else {
    trace->pcs[0] = ip;
    trace->depth = 1;
    // The interrupted frames follow the one that holds the signal's IP.
    int start = -1;
    for (int i = 0; i < raw_depth; ++i) {
      if (raw[i] == ip || raw[i] == static_cast<char*>(ip) + 1) {
        start = i + 1;
        break;
      }
    }
    if (start >= 0) {
      for (int i = start; i < raw_depth && trace->depth < StackTrace::kMaxDepth;
           ++i) {
        trace->pcs[trace->depth++] = raw[i];
      }
    } else {
      int depth = WalkFramePointers(trace->context, trace->pcs + 1,
                                    StackTrace::kMaxDepth - 1);
      if (depth == 0) {
        depth = absl::GetStackTraceWithContext(
            trace->pcs + 1, StackTrace::kMaxDepth - 1, skip + 1, uc, nullptr);
      }
      trace->depth += depth;
    }
  }
  if (trace->depth >= 2 && trace->pcs[0] == trace->pcs[1]) {
    for (int i = 2; i < trace->depth; ++i) trace->pcs[i - 1] = trace->pcs[i];
    --trace->depth;
  }
  const char* status = base::CurrentThreadStatus();
  trace->status[0] = '\0';
  if (status != nullptr) {
    strncat(trace->status, status, sizeof(trace->status) - 1);
  }
  const size_t fiber_size =
      std::min(tls_fiber_name_size, sizeof(trace->fiber_name) - 1);
  if (fiber_size > 0) memcpy(trace->fiber_name, tls_fiber_name, fiber_size);
  trace->fiber_name[fiber_size] = '\0';
}

// A spin lock usable from a signal handler.
class SignalSafeSpinLock {
 public:
  void Lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) sched_yield();
  }
  void Unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// Makes a target thread run a function in the handler of the capture signal.
// The handler is installed on first use, and only when the host has no
// disposition of its own for the signal.
class RunInThread {
 public:
  using Function = void (*)(void* arg, const ucontext_t* uc,
                            LiveThread* self);

  static RunInThread& Instance() {
    static absl::once_flag once;
    static RunInThread* instance;
    absl::call_once(once, [] {
      instance = new RunInThread();
      handler_instance.store(instance, std::memory_order_release);
    });
    return *instance;
  }

  bool Run(LiveThread* target, Function fn, void* arg, int timeout_ms) {
    absl::MutexLock lock(&request_mu_);
    return Request(target, fn, arg, timeout_ms);
  }

  bool TryRun(LiveThread* target, Function fn, void* arg, int timeout_ms) {
    if (!request_mu_.TryLock()) return false;
    const bool done = Request(target, fn, arg, timeout_ms);
    request_mu_.Unlock();
    return done;
  }

 private:
  RunInThread() {
    CHECK_EQ(0, sem_init(&sem_, 0, 0)) << strerror(errno);
    // The first backtrace() loads the unwinder, which a signal handler must
    // not do.
    void* warm_up[4];
    backtrace(warm_up, 4);
    // Never over a handler of the host's, and only as the policy allows.
    if (!ShouldInstallDefaultSignalHandler("stackdump", kStackCaptureSignal)) {
      LOG(WARNING) << "Not handling signal " << kStackCaptureSignal
                   << ": stacks of other threads will not be captured";
      return;
    }
    struct sigaction action {};
    action.sa_sigaction = &RunInThread::Handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    if (thread::internal::CaptureSignalUsesAlternateStack()) {
      action.sa_flags |= SA_ONSTACK;
    }
    sigfillset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGPROF,
                    SIGTRAP}) {
      sigdelset(&action.sa_mask, sig);
    }
    installed_ = sigaction(kStackCaptureSignal, &action, nullptr) == 0;
    if (installed_) thread_stack_dumper = &ThreadStackDumper;
  }

  bool Request(LiveThread* target, Function fn, void* arg, int timeout_ms)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(request_mu_) {
    if (!installed_) return false;
    spin_.Lock();
    fn_ = fn;
    arg_ = arg;
    target_ = target;
    done_ = false;
    spin_.Unlock();
    const pid_t pid = getpid();
    bool done = false;
    if (syscall(SYS_tgkill, pid, target->os_tid(), kStackCaptureSignal) == 0) {
      timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_sec += timeout_ms / 1000;
      deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000;
      if (deadline.tv_nsec >= 1000000000) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000;
      }
      while (true) {
        spin_.Lock();
        done = done_;
        spin_.Unlock();
        if (done || syscall(SYS_tgkill, pid, target->os_tid(), 0) != 0) break;
        if (sem_timedwait(&sem_, &deadline) != 0 && errno == ETIMEDOUT) break;
      }
    }
    spin_.Lock();
    done = done_;
    fn_ = nullptr;
    target_ = nullptr;
    spin_.Unlock();
    // A late handler may still post: drain so that the next request waits.
    while (sem_trywait(&sem_) == 0) {
    }
    return done;
  }

  static void Handler(int, siginfo_t*, void* uc) {
    const int saved_errno = errno;
    RunInThread* instance = handler_instance.load(std::memory_order_acquire);
    LiveThread* me = tls_live_thread;
    if (instance != nullptr && me != nullptr) {
      RunInThread& self = *instance;
      self.spin_.Lock();
      if (self.fn_ != nullptr && self.target_ == me) {
        self.fn_(self.arg_, static_cast<const ucontext_t*>(uc), me);
        self.done_ = true;
      }
      self.spin_.Unlock();
      sem_post(&self.sem_);
    }
    errno = saved_errno;
  }

  // Set once construction is complete; a stray signal before that is
  // ignored.
  static inline std::atomic<RunInThread*> handler_instance{nullptr};

  sem_t sem_;
  absl::Mutex request_mu_;
  SignalSafeSpinLock spin_;
  Function fn_ = nullptr;
  void* arg_ = nullptr;
  LiveThread* target_ = nullptr;
  bool done_ = false;
  bool installed_ = false;
};

struct ProcessState {
  const Thread_ProcessStackTracesArg* arg;
  LiveThread* self;
  StackTrace trace;
  int failures = 0;
};

void ProcessOne(void* state_ptr, LiveThread* thread) {
  auto* state = static_cast<ProcessState*>(state_ptr);
  const Thread_ProcessStackTracesArg& arg = *state->arg;
  if (arg.filter != nullptr && !arg.filter(arg.filter_arg, thread)) return;
  if (arg.printer == nullptr) return;
  const StackTrace* trace = &state->trace;
  if (thread == state->self) {
    CaptureStack(4, nullptr, &state->trace);
  } else {
    auto capture = +[](void* t, const ucontext_t* uc, LiveThread*) {
      CaptureStack(3, uc, static_cast<StackTrace*>(t));
    };
    RunInThread& runner = RunInThread::Instance();
    const bool done =
        arg.signal_safe
            ? runner.TryRun(thread, capture, &state->trace, arg.timeout_ms)
            : runner.Run(thread, capture, &state->trace, arg.timeout_ms);
    if (!done) {
      ++state->failures;
      trace = nullptr;
    }
  }
  arg.printer(arg.printer_arg, thread, trace);
}

}  // namespace

int Thread_ProcessStackTraces(const Thread_ProcessStackTracesArg& arg) {
  ProcessState state;
  state.arg = &arg;
  state.self = tls_live_thread;
  LiveThreadList& list = LiveThreadList::Get();
  if (arg.signal_safe) {
    if (!list.ForEachSignalSafe(&ProcessOne, &state)) return -1;
  } else {
    list.ForEach(&ProcessOne, &state);
  }
  return state.failures;
}

namespace {

absl::Mutex dump_mu(absl::kConstInit);
char dump_buffer[2048] ABSL_GUARDED_BY(dump_mu);

void WriteWarning(const char* text) {
  if (*text != '\0') LOG(WARNING) << text;
}

void WarningWriter(const char* text, void*) { WriteWarning(text); }

void PrintCreator(const LiveThread* thread, base::RawPrinter* printer) {
  absl::Span<void* const> creator = thread->creator_stack();
  if (creator.empty()) return;
  printer->Printf("      creator:");
  for (void* pc : creator) printer->Printf(" %p", pc);
  printer->Printf("\n");
}

void PrintThreadForDump(void*, const LiveThread* thread,
                        const StackTrace* trace)
    ABSL_NO_THREAD_SAFETY_ANALYSIS /* dump_mu is held by the dumper */ {
  base::RawPrinter printer(dump_buffer, sizeof(dump_buffer));
  printer.Printf("--- Thread %lx (name: %s) stack: ---\n",
                 static_cast<unsigned long>(thread->handle()), thread->name());
  if (trace != nullptr && trace->fiber_name[0] != '\0') {
    printer.Printf("fiber_name: %s\n", trace->fiber_name);
  }
  const char* status =
      trace == nullptr ? "could not fetch stack trace" : trace->status;
  if (status[0] != '\0') printer.Printf("status: %s\n", status);
  if (absl::GetFlag(FLAGS_symbolize_stacktrace)) {
    // One frame a line with its symbol; the header goes out first so that
    // the frames reuse nothing of the buffer.
    WriteWarning(printer.text());
    if (trace != nullptr) {
      base::DumpPCAndStackTrace(nullptr, trace->pcs, trace->depth,
                                &WarningWriter, nullptr);
    }
    base::RawPrinter creator_printer(dump_buffer, sizeof(dump_buffer));
    PrintCreator(thread, &creator_printer);
    WriteWarning(creator_printer.text());
    return;
  }
  if (trace != nullptr) {
    // Lines of addresses, each ending before it would pass 79 columns.
    int column = 0;
    for (int i = 0; i < trace->depth; ++i) {
      char address[32];
      const int width =
          snprintf(address, sizeof(address), " %p", trace->pcs[i]);
      if (column == 0) {
        printer.Printf("     ");
        column = 5;
      } else if (column + width > 79) {
        printer.Printf("\n     ");
        column = 5;
      }
      printer.Printf("%s", address);
      column += width;
    }
    if (column != 0) printer.Printf("\n");
  }
  PrintCreator(thread, &printer);
  WriteWarning(printer.text());
}

}  // namespace

void ThreadStackDumper(void* ucontext) {
  (void)ucontext;  // each thread's own signal context is captured instead
  if (!dump_mu.TryLock()) return;
  Thread_ProcessStackTracesArg arg;
  arg.printer = &PrintThreadForDump;
  arg.timeout_ms = 10;
  arg.signal_safe = true;
  const int missing = Thread_ProcessStackTraces(arg);
  dump_mu.Unlock();
  if (missing < 0) return;
  if (missing > 0) {
    LOG(WARNING) << "---- no stack trace for " << missing << " threads ----";
  }
  if (!absl::GetFlag(FLAGS_skip_address_map)) {
    std::string map;
    base::DumpAddressMap(base::DebugWriteToString, &map);
    LOG(WARNING) << map;
  }
}
