#ifndef BASE_SCHEDULING_THREAD_STATE_H_
#define BASE_SCHEDULING_THREAD_STATE_H_

// Per-thread scheduling state, inside the scheduling library only.
//
// Abseil's thread identity has no room for a schedulable, so each thread that
// ever runs one gets a record of ours, found from its identity through a side
// table: a post names the identity of the thread it wakes. Records live as
// long as identities, which Abseil reuses for later threads and never frees.
// Both the side table and a record are guarded by spin locks: an Abseil mutex
// would block through the very hooks that consult them.

#include <atomic>
#include <cstdint>

#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/base/thread_annotations.h"
#include "base/scheduling/schedulable.h"

namespace base {
namespace scheduling {
namespace internal {

struct ThreadRecord {
  // The thread's scheduling lock.
  absl::base_internal::SpinLock lock{
      absl::base_internal::SCHEDULE_KERNEL_ONLY};
  // Written by the owning thread under `lock`; the owner reads it without.
  Schedulable* schedulable ABSL_GUARDED_BY(lock) = nullptr;
};

// Bits of ThreadState::state.
inline constexpr std::uint32_t kInsideScheduler = 1u << 0;
inline constexpr std::uint32_t kRunningDeferred = 1u << 1;
inline constexpr std::uint32_t kDeferredPending = 1u << 2;

// The calling thread's own state; trivially destructible, so that hooks
// called late in a thread's exit still find it.
struct ThreadState {
  ThreadRecord* record;  // null until the thread is given a schedulable
  // Positive: the thread is not switched to another schedulable.
  int rescheduling_disabled;
  int region_depth;
  std::uint32_t state;
  // 1: prepared to donate the thread; else the schedulable chosen, or 0.
  std::uintptr_t donation;
};

ThreadState& CurrentThreadState();

// The calling thread's schedulable, or null; no lock, it is the owner.
Schedulable* CurrentSchedulable();

// The record of the calling thread, created (with its identity) if missing.
ThreadRecord* GetOrCreateCurrentThreadRecord();

// Posts the schedulable of the thread that `identity` stands for. False,
// doing nothing, when that thread runs none.
bool PostThreadSchedulable(const absl::base_internal::ThreadIdentity* identity);

// Marks the calling thread as inside scheduler code; false when it already
// was. LeaveScheduler (after a true) runs the functions deferred meanwhile.
bool EnterScheduler();
void LeaveScheduler();

// Around a wait in the kernel on a thread that may run a schedulable.
void EnterPotentiallyBlockingRegion();
void LeavePotentiallyBlockingRegion();

}  // namespace internal
}  // namespace scheduling
}  // namespace base

#endif  // BASE_SCHEDULING_THREAD_STATE_H_
