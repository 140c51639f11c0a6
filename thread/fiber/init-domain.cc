/*
 * Chooses and builds the scheduling domains of fibers, and makes the process's default domain
 * once. CreateCustomDomain settles the concurrency and name, then tries the domain kinds in a
 * fixed order, each gated by an availability function and a flag. DoCreateDomain prefixes the
 * chosen kind to the name, logs it and calls the kind's factory. DefaultDomain runs
 * InitDefaultDomain under a once guard: it may raise the thread rlimit, builds a domain with
 * default options and gives it a first-in, first-out root scheduler. The CPU count and the rlimit
 * calls go through atomic function pointers that tests can swap.
 */
#include "thread/fiber/init-domain.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/sysinfo.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/commandlineflags.h"
#include "base/once.h"
#include "compat/log/log.h"
#include "thread/fiber/scheduler-types.h"

DEFINE_V1_FLAG(int32, std::int32_t, fibers_default_domain_concurrency, -1,
               "Default domain concurrency, ~NumCPUs() when unspecified")
DEFINE_V1_FLAG(bool, bool, fibers_use_pthread_compatibility_mode, false,
               "Enable to disable the use of SwitchTo.  Should only be used "
               "for debugging.")
// Off by default: a library must not raise its host's process-wide limit.
DEFINE_V1_FLAG(bool, bool, fibers_increase_thread_rlimit, false,
               "Automatically attempt to increase thread rlimit where "
               "permitted.")
ABSL_FLAG(bool, fibers_use_futex_domain, false,
          "Use futex domain as the default fiber domain.");
ABSL_FLAG(bool, fibers_experimental_use_swg_domain, false,
          "Use an SWG Domain as the default domain. This is an "
          "experimental/test flag. Not for prod.");

namespace thread {
namespace {

using base::scheduling::Domain;
using DomainFactory = std::unique_ptr<Domain> (*)(absl::string_view, int);

// The soft limit is raised to at most this many threads.
constexpr rlim_t kWantedThreadLimit = 131072;

int SystemNumCpus() { return absl::base_internal::NumCPUs(); }
int SystemGetThreadRlimit(struct rlimit* limit) {
  return getrlimit(RLIMIT_NPROC, limit);
}
int SystemSetThreadRlimit(const struct rlimit* limit) {
  return setrlimit(RLIMIT_NPROC, limit);
}

// Each pointer holds the implementation in use; the testing setters below replace it, and passing
// null puts the system function back.
std::atomic<internal::NumCpusFunction> num_cpus{&SystemNumCpus};
std::atomic<int (*)(struct rlimit*)> get_thread_rlimit{&SystemGetThreadRlimit};
std::atomic<int (*)(const struct rlimit*)> set_thread_rlimit{
    &SystemSetThreadRlimit};

std::unique_ptr<Domain> DoCreateDomain(absl::string_view kind,
                                       DomainFactory factory,
                                       absl::string_view name,
                                       std::int32_t concurrency) {
  // For example, kind "pthread" and name "default" give "pthread-default".
  const std::string full_name = absl::StrCat(kind, "-", name);
  LOG(INFO) << "Fiber init: default domain = " << kind
            << ", concurrency = " << concurrency << ", prefix = " << full_name;
  return factory(full_name, concurrency);
}

// Set once by InitDefaultDomain and never freed, so the pointer DefaultDomain returns stays valid
// for the life of the process.
Domain* default_domain = nullptr;

void InitDefaultDomain() {
  // Runs before the domain is built, so the raised limit, if any, is already in force when the
  // domain starts threads.
  internal::MaybeIncreaseThreadRlimit();
  default_domain = CreateCustomDomain(CreateCustomDomainOptions()).release();
  // Lives as long as the process, like its domain.
  NewRootFIFOScheduler(default_domain);
}

}  // namespace

Domain* DefaultDomain() {
  static std::atomic<std::uint32_t> once{0};
  // Callers arriving after initialization has finished skip the once call and return the stored
  // domain directly.
  if (once.load(std::memory_order_acquire) != kTavoroOnceDone) {
    TavoroOnceInternalInitSchedCoopAndKernel(&once, &InitDefaultDomain);
  }
  return default_domain;
}

std::unique_ptr<Domain> CreateCustomDomain(
    const CreateCustomDomainOptions& options) {
  std::int32_t concurrency = options.concurrency;
  // Falls back twice: first to the flag, then, if that is negative too, to the CPU count plus a
  // tenth, rounded down by integer division: 16 CPUs give 16 + 1 = 17, while 8 CPUs give 8 + 0 =
  // 8.
  if (concurrency < 0) concurrency = FLAGS_fibers_default_domain_concurrency;
  if (concurrency < 0) {
    const int cpus = num_cpus.load(std::memory_order_acquire)();
    concurrency = cpus + cpus / 10;
  }
  const absl::string_view name =
      options.name.empty() ? absl::string_view("default") : options.name;

  const bool use_futex = absl::GetFlag(FLAGS_fibers_use_futex_domain);
  const bool use_swg = absl::GetFlag(FLAGS_fibers_experimental_use_swg_domain);
  const bool compatibility = FLAGS_fibers_use_pthread_compatibility_mode;
  // Only logs; the order of the checks below still decides which flag wins.
  if (int{use_futex} + int{use_swg} + int{compatibility} >= 2) {
    ABSL_RAW_LOG(ERROR, "More than one fiber domain flag set.");
  }
  // Order: umcg, futex if its flag is set, swg if its flag is set, switchto, futex, then pthread.
  // Compatibility mode rules out switchto and the unflagged futex. Every availability function in
  // this file returns false, so the chain always ends at pthread.
  if (UseUmcgDomain()) {
    return DoCreateDomain("umcg", &NewUmcgDomain, name, concurrency);
  }
  if (FutexDomainAvailable() && use_futex) {
    return DoCreateDomain("futex", &NewFutexDomain, name, concurrency);
  }
  if (SwgDomainAvailable() && use_swg) {
    return DoCreateDomain("swg", &NewSwgDomain, name, concurrency);
  }
  if (SwitchToDomainAvailable() && !compatibility) {
    return DoCreateDomain("switchto", &NewSwitchToDomain, name, concurrency);
  }
  if (FutexDomainAvailable() && !compatibility) {
    return DoCreateDomain("futex", &NewFutexDomain, name, concurrency);
  }
  return DoCreateDomain("pthread", &NewPthreadDomain, name, concurrency);
}

bool UseUmcgDomain() { return false; }
bool FutexDomainAvailable() { return false; }
bool SwgDomainAvailable() { return false; }
bool SwitchToDomainAvailable() { return false; }

std::unique_ptr<Domain> NewUmcgDomain(absl::string_view, int) {
  ABSL_RAW_LOG(ERROR, "UMCG domain unavailable.");
  return nullptr;
}
std::unique_ptr<Domain> NewFutexDomain(absl::string_view, int) {
  return nullptr;
}
std::unique_ptr<Domain> NewSwgDomain(absl::string_view, int) { return nullptr; }
std::unique_ptr<Domain> NewSwitchToDomain(absl::string_view, int) {
  return nullptr;
}

namespace internal {

NumCpusFunction SetNumCpusFunctionForTesting(NumCpusFunction function) {
  return num_cpus.exchange(function != nullptr ? function : &SystemNumCpus);
}

ThreadRlimitFunctions SetThreadRlimitFunctionsForTesting(
    ThreadRlimitFunctions functions) {
  ThreadRlimitFunctions previous;
  // Swaps each pointer separately; a null member restores that system call while the other member
  // may still be replaced.
  previous.get = get_thread_rlimit.exchange(
      functions.get != nullptr ? functions.get : &SystemGetThreadRlimit);
  previous.set = set_thread_rlimit.exchange(
      functions.set != nullptr ? functions.set : &SystemSetThreadRlimit);
  return previous;
}

void MaybeIncreaseThreadRlimit() {
  if (!FLAGS_fibers_increase_thread_rlimit) return;
  struct rlimit limit;
  if (get_thread_rlimit.load(std::memory_order_acquire)(&limit) != 0) {
    LOG(ERROR) << strerror(errno) << ": Unexpected getrlimit() failure";
    return;
  }
  // Nothing to do when the soft limit already reaches the target or already equals the hard limit.
  if (limit.rlim_cur >= kWantedThreadLimit || limit.rlim_cur == limit.rlim_max) {
    return;
  }
  // Clamped to the hard limit: a soft limit of 4096 under a hard limit of 8192 becomes 8192, while
  // under a higher hard limit it becomes 131072.
  limit.rlim_cur = std::min(limit.rlim_max, kWantedThreadLimit);
  if (set_thread_rlimit.load(std::memory_order_acquire)(&limit) != 0) {
    LOG(ERROR) << strerror(errno) << ": Unexpected setrlimit() failure";
  }
}

}  // namespace internal
}  // namespace thread
