/*
 * Creates and runs POSIX threads for Thread subclasses. Start() builds pthread attributes from the
 * Options: stack and guard sizes from the Required* helpers, plus optional FIFO scheduling. It
 * records the creator's call stack and lets CreateOsThread call pthread_create, retrying on EAGAIN
 * and, when not root, dropping FIFO on EPERM. The new thread enters ThreadBody, which sets up its
 * LiveThread record and alternate signal stack, then waits on tid_set_sem_ until the creator has
 * stored its state; only then does it name itself, apply nice and I/O priority, and call Run().
 * Process-wide exit handlers run only when Run() is left through pthread_exit or cancellation.
 */
#include "thread/thread.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/base/internal/sysinfo.h"
#include "absl/flags/flag.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/malloc_extension.h"
#include "base/process_state.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "base/stacktrace.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "thread/cpu_subcontainer.h"
#include "thread/io_priority.h"
#include "thread/live_thread.h"
#include "thread/process_watchers.h"
#include "thread/thread_flags.h"

namespace thread {

// pthread_create's EAGAIN is often a passing shortage; a few short retries
// bridge it without holding the caller for long.
constexpr int kEagainRetries = 5;
// The backoff grows linearly: retry n sleeps n times this value, so five retries wait
// 20+40+60+80+100 = 300 ms in all.
constexpr absl::Duration kEagainBackoff = absl::Milliseconds(20);

namespace {

// Used when Options asks for stack size zero; RequiredStackRoom scales it before any TLS is added
// or rounding is done.
constexpr size_t kDefaultStackSize = 1998848;
constexpr size_t kDefaultGuardSize = 1048575;  // one MiB once page-rounded
// Rounds up to a multiple of the page size: with 4096-byte pages, 5000 becomes
// (5000+4095)/4096*4096 = 8192, while an exact multiple stays unchanged.
size_t RoundUpToPage(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// The C library's static TLS block is carved out of every thread's stack.
size_t StaticTlsSize() {
  using GetTlsStaticInfo = void (*)(size_t*, size_t*);
  // Looked up once, at the first call, across every loaded object; when the C library exports no
  // such function, nothing is added to the stack.
  static const auto get_info = reinterpret_cast<GetTlsStaticInfo>(
      dlsym(RTLD_DEFAULT, "_dl_get_tls_static_info"));
  if (get_info == nullptr) return 0;
  size_t size = 0, align = 0;
  get_info(&size, &align);
  return size;
}

}  // namespace

// Negative flag values clamp to zero, which the Required* helpers read as a request for the
// built-in default.
Options::Options()
    : stack_size_(static_cast<size_t>(
          std::max(0, absl::GetFlag(FLAGS_default_thread_stack_size)))),
      guard_size_(static_cast<size_t>(
          std::max(0, absl::GetFlag(FLAGS_default_thread_stack_guard)))) {}

bool IsValidThreadNamePrefix(absl::string_view prefix) {
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = prefix[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    // Digits fail only at index 0: "pool9" passes, "9pool" fails at its first character, and "a.b"
    // fails at the dot.
    if (!letter && c != '-' && c != '_' && !(digit && i > 0)) return false;
  }
  return true;
}

// Instrumented frames are several times larger: stacks sized for the plain
// build (the fiber pool's 64 KiB class) would overflow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerStackMultiplier = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kSanitizerStackMultiplier = 4;
#else
constexpr size_t kSanitizerStackMultiplier = 1;
#endif
#else
constexpr size_t kSanitizerStackMultiplier = 1;
#endif

size_t RequiredStackRoom(const Options& options) {
  // Allocators that instrument stacks need them larger by this factor.
  static const size_t multiplier = [] {
    // Queried once per process; a missing or zero property leaves the factor at 1.
    std::optional<uint64_t> value =
        tcmalloc::MallocExtension::GetNumericProperty(
            "allocator.stack_size_multiplier");
    return value.has_value() && *value > 0 ? static_cast<size_t>(*value)
                                           : size_t{1};
  }();
  // With no stack size set, an allocator factor of 1 and no sanitizer, the default comes back
  // unchanged; under AddressSanitizer the same options yield four times it.
  return (options.stack_size() != 0 ? options.stack_size()
                                    : kDefaultStackSize) *
         multiplier * kSanitizerStackMultiplier;
}

size_t RequiredStackSize(const Options& options) {
  const size_t stack = RequiredStackRoom(options);
  VLOG(2) << "Thread stack size: " << stack;
  const size_t minimum = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
  // The static TLS is added on top of the requested room, the system minimum is enforced, and the
  // sum is page-rounded: room 100000 plus 6000 bytes of TLS with 4096-byte pages gives 106000,
  // rounded to 106496.
  return RoundUpToPage(std::max(stack + StaticTlsSize(), minimum));
}

size_t RequiredGuardSize(const Options& options) {
  // Zero selects the default; whichever size is chosen is page-rounded, so 5000 bytes asks for
  // 8192 with 4096-byte pages.
  return RoundUpToPage(options.guard_size() != 0 ? options.guard_size()
                                                 : kDefaultGuardSize);
}

std::unique_ptr<CpuSubContainer> CpuSubContainer::Create(const Options&,
                                                         absl::string_view) {
  return nullptr;
}

}  // namespace thread

namespace {

absl::Mutex exit_handlers_mu(absl::kConstInit);
// Created at the first registration and never freed; null means no handler was registered.
std::vector<std::function<void()>>* exit_handlers
    ABSL_GUARDED_BY(exit_handlers_mu) = nullptr;

// Shared by all threads, so only the first failure to name a thread is logged.
std::atomic<bool> name_failure_logged{false};

// A thread whose body is left by pthread_exit or cancellation.
void RunExitHandlers() {
  absl::MutexLock lock(&exit_handlers_mu);
  if (exit_handlers == nullptr) return;
  // The mutex stays held while handlers run, so a handler must not call RegisterExitHandler.
  for (const auto& handler : *exit_handlers) handler();
}

class DetachedThread : public Thread {
 public:
  DetachedThread(absl::string_view name_prefix,
                 absl::AnyInvocable<void() &&> fn)
      : Thread(thread::Options(), name_prefix),
        fn_(std::move(fn)),
        context_(base::kThreadInit) {}

 protected:
  void Run() override {
    {
      // Scoped so that the WithContext, which uses context_, is gone before delete this frees that
      // member.
      base::WithContext with_context(context_);
      std::move(fn_)();
    }
    // Nothing may touch the object after this, so a DetachedThread must live on the heap, as
    // StartDetachedThread arranges.
    delete this;
  }

 private:
  absl::AnyInvocable<void() &&> fn_;
  base::Context context_;
};

}  // namespace

Thread::Thread() {
  // The semaphore starts at zero so ThreadBody blocks until CreateOsThread posts it.
  CHECK(0 == sem_init(&tid_set_sem_, 0, 0)) << strerror(errno);
}

Thread::Thread(const thread::Options& options, absl::string_view name_prefix)
    : name_prefix_(name_prefix), options_(options) {
  CHECK(0 == sem_init(&tid_set_sem_, 0, 0)) << strerror(errno);
  // An invalid prefix is only logged here and still kept, whereas SetNamePrefix aborts on one.
  if (!thread::IsValidThreadNamePrefix(name_prefix)) {
    LOG(ERROR) << "Thread name prefix \"" << absl::CEscape(name_prefix)
               << "\" contains a disallowed character: names may contain only "
                  "A-Z, a-z, 0-9, - and _ and may not start with a digit.";
  }
}

Thread::~Thread() {
  if (joinable_) {
    LOG(ERROR) << "Joinable thread was not joined.  This will likely leak "
                  "resources associated with the thread.";
  }
  sem_destroy(&tid_set_sem_);
}

void Thread::SetNamePrefix(absl::string_view name_prefix) {
  CHECK(!created_) << "Only call SetNamePrefix() *before* Start!";
  CHECK(thread::IsValidThreadNamePrefix(name_prefix))
      << "Thread name prefix \"" << absl::CEscape(name_prefix)
      << "\" contains a disallowed character.";
  name_prefix_ = std::string(name_prefix);
}

void Thread::RegisterExitHandler(std::function<void()> handler) {
  absl::MutexLock lock(&exit_handlers_mu);
  if (exit_handlers == nullptr) {
    exit_handlers = new std::vector<std::function<void()>>();
  }
  exit_handlers->push_back(std::move(handler));
}

absl::Status Thread::Start() {
  CHECK(!created_)
      << "Thread is not restartable! Do not call Start() more than once.";
  // Set first, so even a Start() that fails cannot be retried on the same object.
  created_ = true;
  thread::internal::MaybeStartProcessWatchers();

  pthread_attr_t attr;
  CHECK(pthread_attr_init(&attr) == 0);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  CHECK(pthread_attr_setdetachstate(&attr, options_.joinable()
                                               ? PTHREAD_CREATE_JOINABLE
                                               : PTHREAD_CREATE_DETACHED) == 0);
  absl::Status status;
  const size_t stack_size = thread::RequiredStackSize(options_);
  // A failing size setter becomes InvalidArgument and skips FIFO setup and thread creation; attr
  // is still destroyed below.
  if (int err = pthread_attr_setstacksize(&attr, stack_size); err != 0) {
    status = absl::InvalidArgumentError(absl::StrCat(
        "pthread_attr_setstacksize: (", strerror(err),
        ") required_stack = ", stack_size,
        ", PTHREAD_STACK_MIN= ", sysconf(_SC_THREAD_STACK_MIN)));
  } else if (int err = pthread_attr_setguardsize(
                 &attr, thread::RequiredGuardSize(options_));
             err != 0) {
    status = absl::InvalidArgumentError(
        absl::StrCat("pthread_attr_setguardsize: (", strerror(err), ")"));
  }
  if (status.ok() &&
      options_.scheduling_policy() == thread::Options::kFifoPolicy) {
    // FIFO scheduling and a CPU subcontainer exclude each other.
    CHECK(subcontainer_ == nullptr);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param param{};
    // A non-negative priority is used as given, with explicit scheduling; a negative one picks one
    // below the SCHED_FIFO maximum.
    if (options_.priority() >= 0) {
      pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
      param.sched_priority = options_.priority();
    } else {
      param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    }
    pthread_attr_setschedparam(&attr, &param);
  }
  {
    // Unwind tables, not frame pointers: callers may be built without them.
    void* pcs[33];
    // Frame 0 is Start() itself and is skipped, so at most 32 caller frames fill creator_stack_.
    const int depth = backtrace(pcs, 33);
    creator_stack_depth_ = 0;
    for (int i = 1; i < depth; ++i) creator_stack_[creator_stack_depth_++] = pcs[i];
  }

  if (status.ok()) {
    // On success the thread may already run, and a detached one may be gone:
    // `this` is not touched again.
    const int err = CreateOsThread(&attr);
    // EAGAIN here means every retry was used; EPERM remains when the FIFO fallback did not apply
    // or was refused too.
    if (err == EAGAIN) {
      status = absl::ResourceExhaustedError(
          "pthread_create failed due to being unable to allocate resources "
          "(e.g. memory, tid) to construct the thread. This generally "
          "indicates that you are trying to create too many threads; either "
          "by implementation error (leaking threads, unbounded thread "
          "creation) or specification error (memory or address space "
          "limits).");
    } else if (err == EPERM) {
      status = absl::PermissionDeniedError(
          absl::StrCat("pthread_create: ", strerror(err)));
    } else if (err != 0) {
      status =
          absl::InternalError(absl::StrCat("pthread_create: ", strerror(err)));
    }
  }
  // Runs on every path, including failed size setters and failed creation.
  CHECK(pthread_attr_destroy(&attr) == 0) << "pthread_attr_destroy failed";
  if (!status.ok()) {
    LOG(ERROR) << "Cannot start thread \"" << name_prefix_ << "\": " << status;
  }
  return status;
}

int Thread::CreateOsThread(pthread_attr_t* attr) {
  bool fifo_dropped = false;
  int err = 0;
  // The EPERM fallback also advances attempt, so there are at most six pthread_create calls either
  // way; a fallback uses up one of them.
  for (int attempt = 0;; ++attempt) {
    err = pthread_create(&handle_, attr, &Thread::ThreadBody, this);
    if (err == EPERM &&
        options_.scheduling_policy() == thread::Options::kFifoPolicy &&
        !fifo_dropped && geteuid() != 0) {
      LOG(INFO) << "###### Warning: not running as root -- can't use "
                   "high-priority threads";
      // Inherits the creator's scheduling and clears the priority, so the retry asks for no
      // privileged policy.
      pthread_attr_setinheritsched(attr, PTHREAD_INHERIT_SCHED);
      pthread_attr_setschedpolicy(attr, SCHED_OTHER);
      sched_param param{};
      pthread_attr_setschedparam(attr, &param);
      fifo_dropped = true;
      continue;
    }
    if (err == EAGAIN && attempt < thread::kEagainRetries) {
      LOG(INFO) << "pthread_create returned EAGAIN, trying again.";
      absl::SleepFor(thread::kEagainBackoff * (attempt + 1));
      continue;
    }
    break;
  }
  if (err == 0) {
    // Set before the post below, so the new thread, held in sem_wait until then, cannot delete the
    // object before these writes.
    running_ = true;
    joinable_ = options_.joinable();
    // Lets the new thread go on; from here on it may delete itself.
    sem_post(&tid_set_sem_);
  }
  return err;
}

void* Thread::ThreadBody(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  // Built before the semaphore wait, from fields the creator set before pthread_create.
  auto* record = new LiveThread(self->name_prefix_);
  // A failed mmap or sigaltstack is logged and the thread goes on without an alternate stack; on
  // success the record keeps the mapping.
  if (thread::internal::CaptureSignalUsesAlternateStack()) {
    const size_t size =
        static_cast<size_t>(GetRequiredAlternateSignalStackSize());
    void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
      LOG(ERROR) << "mmap for alternate signal stack: " << strerror(errno);
    } else {
      stack_t alt{};
      alt.ss_sp = stack;
      alt.ss_size = size;
      if (sigaltstack(&alt, nullptr) != 0) {
        LOG(ERROR) << "sigaltstack: " << strerror(errno);
        munmap(stack, size);
      } else {
        record->set_alt_signal_stack(stack, size);
      }
    }
  }
  record->set_creator_stack(absl::MakeConstSpan(self->creator_stack_,
                                                self->creator_stack_depth_));
  // Waits again only when interrupted by a signal; any other failure ends the wait.
  while (sem_wait(&self->tid_set_sem_) != 0 && errno == EINTR) {
  }

  // Cut to 15 characters because Linux thread names hold 16 bytes with the terminator:
  // "worker-pool-number-7" becomes "worker-pool-num".
  const std::string os_name = std::string(record->name_prefix()).substr(0, 15);
  if (int err = pthread_setname_np(pthread_self(), os_name.c_str());
      err != 0 && !name_failure_logged.exchange(true)) {
    LOG(INFO) << "Can't set pthread names: name: \"" << os_name
              << "\"; error: " << err;
  }
  record->MakeLive();

  const thread::Options& options = self->options_;
  if (options.nice_priority_level() != 0) {
    errno = 0;
    // nice() can legitimately return -1, so errno is cleared before the call and checked after it.
    if (nice(options.nice_priority_level()) == -1 && errno != 0) {
      LOG(ERROR) << "Error : " << strerror(errno)
                 << "\nCould not change the nice priority level by "
                 << options.nice_priority_level();
    } else {
      LOG(INFO) << "Changed the nice priority level by "
                << options.nice_priority_level();
    }
  }
  // Both class and level must be non-negative; the kernel thread id names the calling thread.
  if (options.io_priority_class() >= 0 && options.io_priority_level() >= 0) {
    util::SetIOPriority(static_cast<int>(absl::base_internal::GetTID()),
                        options.io_priority_class(),
                        options.io_priority_level(), 0);
  }
  // Registered from the new thread itself, after naming and priorities are set.
  if (self->subcontainer_ != nullptr) self->subcontainer_->RegisterThread();

  // The handler gets nullptr rather than self, since Run() may delete the object; pop(0) keeps it
  // from running on a normal return.
  pthread_cleanup_push(&Thread::ExitHandler, nullptr);
  self->Run();  // may delete `self`
  pthread_cleanup_pop(0);
  return nullptr;
}

void Thread::ExitHandler(void*) {
  // Dumped straight to stderr first, then again into strings for the log.
  base::DumpStackTrace(1, base::DebugWriteToStderr, nullptr);
  base::DumpAddressMap(base::DebugWriteToStderr, nullptr);
  std::string stack, maps;
  base::DumpStackTrace(1, base::DebugWriteToString, &stack);
  base::DumpAddressMap(base::DebugWriteToString, &maps);
  LOG(ERROR) << stack;
  LOG(ERROR) << maps;
  RunExitHandlers();
}

void Thread::Join() {
  CHECK(options_.joinable());
  CHECK(created_) << "Thread was not started before attempting to join";
  // running_ is false when Start() could not create the OS thread.
  if (!running_) return;  // never created; Start() reported it
  int result;
  {
    base::scheduling::PotentiallyBlockingRegion region;
    result = pthread_join(handle_, nullptr);
  }
  CHECK(0 == result) << ": Error code returned was " << result << ". "
                     << (result == EDEADLK
                             ? "(Maybe thread tries to join itself?) "
                             : "")
                     << "See the pthread_join man page for error codes.";
  // Cleared so the destructor does not report an unjoined thread.
  joinable_ = false;
}

absl::Status StartDetachedThread(absl::string_view name_prefix,
                                 absl::AnyInvocable<void() &&> fn) {
  auto* thread = new DetachedThread(name_prefix, std::move(fn));
  absl::Status status = thread->Start();
  // Only a thread that never ran is deleted here; after success the object belongs to the new
  // thread.
  if (!status.ok()) delete thread;
  return status;
}
