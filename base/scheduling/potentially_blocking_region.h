#ifndef BASE_SCHEDULING_POTENTIALLY_BLOCKING_REGION_H_
#define BASE_SCHEDULING_POTENTIALLY_BLOCKING_REGION_H_

#include <atomic>

#include "absl/base/internal/thread_identity.h"

namespace base {
namespace scheduling {

// Marks a wait outside Abseil's primitives (a join, a sleep) as blocking: the
// thread counts as blocked for the per-thread semaphore accounting while the
// region lives. No thread of this library runs under a scheduling domain, so
// no scheduler is told.
class PotentiallyBlockingRegion {
 public:
  PotentiallyBlockingRegion() {
    absl::base_internal::ThreadIdentity* identity =
        absl::base_internal::CurrentThreadIdentityIfPresent();
    counter_ = identity != nullptr ? identity->blocked_count_ptr : nullptr;
    if (counter_ != nullptr) counter_->fetch_add(1, std::memory_order_relaxed);
  }
  PotentiallyBlockingRegion(const PotentiallyBlockingRegion&) = delete;
  PotentiallyBlockingRegion& operator=(const PotentiallyBlockingRegion&) =
      delete;
  ~PotentiallyBlockingRegion() {
    if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<int>* counter_;
};

}  // namespace scheduling
}  // namespace base

#endif  // BASE_SCHEDULING_POTENTIALLY_BLOCKING_REGION_H_
