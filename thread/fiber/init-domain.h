#ifndef THREAD_FIBER_INIT_DOMAIN_H_
#define THREAD_FIBER_INIT_DOMAIN_H_

// Scheduling domains of cooperative fibers: the process's default domain and
// the rules that choose a domain's kind. Only the pthread kind exists here:
// every schedulable runs on an OS thread of its own.

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>

#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"
#include "base/scheduling/domain.h"

extern std::int32_t FLAGS_fibers_default_domain_concurrency;
extern bool FLAGS_fibers_use_pthread_compatibility_mode;
extern bool FLAGS_fibers_increase_thread_rlimit;
ABSL_DECLARE_FLAG(bool, fibers_use_futex_domain);
ABSL_DECLARE_FLAG(bool, fibers_experimental_use_swg_domain);

namespace thread {

struct CreateCustomDomainOptions {
  // Empty: "default".
  std::string name;
  // Negative: the flag fibers_default_domain_concurrency, or, when that is
  // negative too, the CPU count plus a tenth.
  std::int32_t concurrency = -1;
};

// The process's default domain, with a first-in, first-out root scheduler;
// made on first use and kept for the life of the process.
base::scheduling::Domain* DefaultDomain();

// A domain of the first kind that the flags and availability allow; its full
// name is the kind, "-" and the name.
std::unique_ptr<base::scheduling::Domain> CreateCustomDomain(
    const CreateCustomDomainOptions& options);

std::unique_ptr<base::scheduling::Domain> NewPthreadDomain(
    absl::string_view name, int concurrency);

// Availability of the other kinds: none exists in this library.
bool UseUmcgDomain();
bool FutexDomainAvailable();
bool SwgDomainAvailable();
bool SwitchToDomainAvailable();

// Factories of the unavailable kinds: they log and return null.
std::unique_ptr<base::scheduling::Domain> NewUmcgDomain(absl::string_view name,
                                                        int concurrency);
std::unique_ptr<base::scheduling::Domain> NewFutexDomain(
    absl::string_view name, int concurrency);
std::unique_ptr<base::scheduling::Domain> NewSwgDomain(absl::string_view name,
                                                       int concurrency);
std::unique_ptr<base::scheduling::Domain> NewSwitchToDomain(
    absl::string_view name, int concurrency);

namespace internal {

// Test seams: the CPU count and the process thread limit that domain
// creation reads. Each setter returns what it replaced.
using NumCpusFunction = int (*)();
NumCpusFunction SetNumCpusFunctionForTesting(NumCpusFunction function);
struct ThreadRlimitFunctions {
  int (*get)(struct rlimit* limit);
  int (*set)(const struct rlimit* limit);
};
ThreadRlimitFunctions SetThreadRlimitFunctionsForTesting(
    ThreadRlimitFunctions functions);

// With fibers_increase_thread_rlimit set, raises the soft limit on the
// process's threads towards 131,072 where the hard limit allows.
void MaybeIncreaseThreadRlimit();

}  // namespace internal
}  // namespace thread

#endif  // THREAD_FIBER_INIT_DOMAIN_H_
