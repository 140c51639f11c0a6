#ifndef BASE_SCHEDULING_POTENTIALLY_BLOCKING_REGION_H_
#define BASE_SCHEDULING_POTENTIALLY_BLOCKING_REGION_H_

#include <atomic>

#include "absl/base/internal/thread_identity.h"
#include "base/scheduling/thread_state.h"

namespace base {
namespace scheduling {

// Marks a wait outside Abseil's primitives (a join, a sleep) as blocking: the
// thread counts as blocked for the per-thread semaphore accounting while the
// region lives, and a thread that runs a schedulable gives its slot to
// another schedulable for that time (unless `tell_domain` is false).
class PotentiallyBlockingRegion {
 public:
  explicit PotentiallyBlockingRegion(bool tell_domain = true)
      : tell_domain_(tell_domain) {
    absl::base_internal::ThreadIdentity* identity =
        absl::base_internal::CurrentThreadIdentityIfPresent();
    counter_ = identity != nullptr ? identity->blocked_count_ptr : nullptr;
    if (counter_ != nullptr) counter_->fetch_add(1, std::memory_order_relaxed);
    if (tell_domain_) internal::EnterPotentiallyBlockingRegion();
  }
  PotentiallyBlockingRegion(const PotentiallyBlockingRegion&) = delete;
  PotentiallyBlockingRegion& operator=(const PotentiallyBlockingRegion&) =
      delete;
  ~PotentiallyBlockingRegion() {
    if (tell_domain_) internal::LeavePotentiallyBlockingRegion();
    if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  const bool tell_domain_;
  std::atomic<int>* counter_;
};

}  // namespace scheduling
}  // namespace base

#endif  // BASE_SCHEDULING_POTENTIALLY_BLOCKING_REGION_H_
