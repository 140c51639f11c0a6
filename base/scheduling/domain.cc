/*
 * Keeps the process-wide list of domains behind one mutex and gives the default blocking-region
 * hooks. A domain joins the list through MarkFullyConstructed and leaves it in its destructor.
 * Starting a region disables rescheduling on the thread and passes the slot, through Downcalls, to
 * whatever the scheduler chooses. Finishing it takes a slot back, blocking or swapping until one
 * is free, and only then enables rescheduling again.
 */
#include "base/scheduling/domain.h"

#include <algorithm>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/mutex.h"
#include "base/scheduling/downcalls.h"
#include "base/scheduling/thread_state.h"

namespace base {
namespace scheduling {
namespace {

// Constant-initialised, so it can be locked from any static constructor whatever the order of
// initialisation.
ABSL_CONST_INIT absl::Mutex domains_mu(absl::kConstInit);
// Allocated on the first registration and never freed here.
std::vector<Domain*>* domains ABSL_GUARDED_BY(domains_mu) = nullptr;

}  // namespace

Domain::Domain(absl::string_view name, std::int32_t concurrency)
    : name_(name), concurrency_(concurrency) {}

Domain::~Domain() {
  // Only a listed domain searches the list: for an unlisted one, find would return end(), and
  // erase(end()) is undefined.
  if (listed_) {
    absl::MutexLock lock(&domains_mu);
    domains->erase(std::find(domains->begin(), domains->end(), this));
  }
  counters_.reset();
}

void Domain::MarkFullyConstructed() {
  absl::MutexLock lock(&domains_mu);
  if (domains == nullptr) domains = new std::vector<Domain*>;
  domains->push_back(this);
  listed_ = true;
}

std::vector<Domain*> Domain::Domains() {
  absl::MutexLock lock(&domains_mu);
  return domains == nullptr ? std::vector<Domain*>() : *domains;
}

void Domain::DomainStartPotentiallyBlockingRegion(Schedulable* current) {
  if (absl::base_internal::CurrentThreadIdentityIfPresent() == nullptr) {
    ABSL_RAW_LOG(FATAL, "Unexpected DomainStartPBR call: no thread identity.");
  }
  // Raised before the slot changes hands so the thread is not rescheduled in between; lowered at
  // the end of DomainFinishPotentiallyBlockingRegion.
  ++internal::CurrentThreadState().rescheduling_disabled;
  if (Schedulable* next = Downcalls::DomainObservedBlocking(current)) {
    next->domain()->ResumeAdditionalSchedulable(next);
  }
}

void Domain::DomainFinishPotentiallyBlockingRegion(Schedulable* current) {
  Schedulable* next = Downcalls::DomainObservedWakeup(current);
  // Null means no slot is free, so this schedulable waits to be resumed. Another schedulable means
  // that one runs first while this one waits.
  if (next == nullptr) {
    BlockCurrent(current, KernelTimeout::Never());
  } else if (next != current) {
    SwapCurrent(current, next, KernelTimeout::Never());
  }
  --internal::CurrentThreadState().rescheduling_disabled;
}

}  // namespace scheduling
}  // namespace base
