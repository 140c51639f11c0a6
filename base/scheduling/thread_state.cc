/*
 * Keeps the calling thread's scheduling state in a thread_local ThreadState and, once the thread
 * is given a schedulable, a heap ThreadRecord that other threads find from its Abseil identity
 * through a spin-lock-guarded map. Posting another thread's schedulable goes through that map,
 * holds the record's lock during the post, and resumes whatever became runnable only afterwards.
 * EnterScheduler and LeaveScheduler bracket scheduler code; functions passed to
 * RunWhenSchedulingAllowed in between are queued and run on leaving, each with rescheduling
 * disabled. Potentially blocking regions nest by depth, and only the outermost entry and exit
 * reach the domain.
 */
#include "base/scheduling/thread_state.h"

#include <errno.h>

#include <atomic>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/downcalls.h"

namespace base {
namespace scheduling {
namespace internal {
namespace {

using absl::base_internal::SpinLock;
using absl::base_internal::SpinLockHolder;
using absl::base_internal::ThreadIdentity;

// Constant-initialized to zeros, so no dynamic initialization has to run before the hooks first
// read it.
ABSL_CONST_INIT thread_local ThreadState thread_state = {};

// Deferred functions of the calling thread, made on first use.
thread_local std::vector<std::pair<void (*)(void*), void*>> deferred;

ABSL_CONST_INIT SpinLock records_lock(absl::kConstInit,
                                      absl::base_internal::SCHEDULE_KERNEL_ONLY);
// Allocated by the first GetOrCreateCurrentThreadRecord and kept for the program's life; this file
// only ever adds entries.
absl::flat_hash_map<const ThreadIdentity*, ThreadRecord*>* records
    ABSL_GUARDED_BY(records_lock) = nullptr;
// Set with the first record: until then no post needs the table.
std::atomic<bool> any_records{false};

ThreadRecord* FindRecord(const ThreadIdentity* identity) {
  // The acquire pairs with the release store in GetOrCreateCurrentThreadRecord, so a true here
  // guarantees `records` is already allocated.
  if (!any_records.load(std::memory_order_acquire)) return nullptr;
  SpinLockHolder lock(&records_lock);
  auto it = records->find(identity);
  return it == records->end() ? nullptr : it->second;
}

void RunDeferred(ThreadState& state) {
  state.state |= kRunningDeferred;
  // Newest first; the loop re-checks emptiness, so functions deferred while one runs are also run
  // before the pending bit is cleared.
  while (!deferred.empty()) {
    const auto [fn, arg] = deferred.back();
    deferred.pop_back();
    ++state.rescheduling_disabled;
    fn(arg);
    --state.rescheduling_disabled;
  }
  state.state &= ~(kRunningDeferred | kDeferredPending);
}

}  // namespace

ThreadState& CurrentThreadState() { return thread_state; }

Schedulable* CurrentSchedulable() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  ThreadRecord* record = thread_state.record;
  return record == nullptr ? nullptr : record->schedulable;
}

ThreadRecord* GetOrCreateCurrentThreadRecord() {
  if (thread_state.record != nullptr) return thread_state.record;
  const ThreadIdentity* identity =
      absl::synchronization_internal::GetOrCreateCurrentThreadIdentity();
  ThreadRecord* record;
  {
    SpinLockHolder lock(&records_lock);
    if (records == nullptr) {
      records = new absl::flat_hash_map<const ThreadIdentity*, ThreadRecord*>;
    }
    // An identity handed on from an ended thread brings its record along.
    ThreadRecord*& slot = (*records)[identity];
    if (slot == nullptr) slot = new ThreadRecord;
    record = slot;
  }
  // Set only after the map holds the entry, so a concurrent FindRecord never reads a null map.
  any_records.store(true, std::memory_order_release);
  thread_state.record = record;
  return record;
}

bool PostThreadSchedulable(const ThreadIdentity* identity) {
  ThreadRecord* record = FindRecord(identity);
  if (record == nullptr) return false;
  // The record's lock is held while posting, so that the thread cannot end
  // its schedulable meanwhile. What the post makes runnable is resumed, and
  // functions deferred by the schedulers are run, only after releasing it: a
  // domain may start a thread, a deferred function may free a scheduler.
  Schedulable* next = nullptr;
  // A nested call leaves the flag set; the outer LeaveScheduler then runs anything deferred here.
  const bool outermost = EnterScheduler();
  ++thread_state.rescheduling_disabled;
  bool posted = false;
  {
    SpinLockHolder lock(&record->lock);
    if (Schedulable* schedulable = record->schedulable) {
      next = Downcalls::HierarchicalPostAndSchedule(schedulable, 1);
      posted = true;
    }
  }
  // Deferred functions run here, after the record lock is released, because one may free a
  // scheduler.
  if (outermost) LeaveScheduler();
  if (next != nullptr) next->domain()->ResumeAdditionalSchedulable(next);
  --thread_state.rescheduling_disabled;
  return posted;
}

bool EnterScheduler() {
  if (thread_state.state & kInsideScheduler) return false;
  thread_state.state |= kInsideScheduler;
  return true;
}

void LeaveScheduler() {
  thread_state.state &= ~kInsideScheduler;
  if (thread_state.state & kDeferredPending) RunDeferred(thread_state);
}

void EnterPotentiallyBlockingRegion() {
  Schedulable* current = CurrentSchedulable();
  if (current == nullptr) return;
  // Only the 0-to-1 step continues. Example: with rescheduling_disabled at 1, entering raises it
  // to 2; leaving sees 2 and lowers it back to 1 instead of calling the domain.
  if (thread_state.region_depth++ != 0) return;
  if (thread_state.rescheduling_disabled > 0) {
    ++thread_state.rescheduling_disabled;
    return;
  }
  current->domain()->DomainStartPotentiallyBlockingRegion(current);
}

void LeavePotentiallyBlockingRegion() {
  // A region entered without a schedulable left no depth.
  if (thread_state.region_depth == 0) return;
  if (--thread_state.region_depth != 0) return;
  if (thread_state.rescheduling_disabled >= 2) {
    --thread_state.rescheduling_disabled;
    return;
  }
  Schedulable* current = CurrentSchedulable();
  // The domain call may change errno, which the wait inside the region may just have set.
  const int saved_errno = errno;
  current->domain()->DomainFinishPotentiallyBlockingRegion(current);
  errno = saved_errno;
}

}  // namespace internal

void Downcalls::RunWhenSchedulingAllowed(void (*fn)(void*), void* arg) {
  internal::ThreadState& state = internal::thread_state;
  // Inside scheduler code the function is only queued; the pending bit makes LeaveScheduler run
  // it.
  if (state.state & internal::kInsideScheduler) {
    internal::deferred.emplace_back(fn, arg);
    state.state |= internal::kDeferredPending;
    return;
  }
  ++state.rescheduling_disabled;
  fn(arg);
  --state.rescheduling_disabled;
}

void Domain::SetCurrentThreadSchedulable(Schedulable* schedulable) {
  internal::ThreadRecord* record = internal::GetOrCreateCurrentThreadRecord();
  // Under the record lock, a concurrent PostThreadSchedulable sees either the old schedulable or
  // the new one, never a change mid-post.
  absl::base_internal::SpinLockHolder lock(&record->lock);
  record->schedulable = schedulable;
}

Schedulable* Domain::CurrentThreadSchedulable() {
  return internal::CurrentSchedulable();
}

void InternalDetachFiber() {
  internal::ThreadRecord* record = internal::thread_state.record;
  if (record == nullptr) return;
  absl::base_internal::SpinLockHolder lock(&record->lock);
  if (record->schedulable != nullptr) {
    record->schedulable->clear_managed_flag(Schedulable::kFiberFlag);
  }
}

bool DomainThreadDonator::ConsiderDonatingTo(Schedulable* schedulable) {
  internal::ThreadState& state = internal::thread_state;
  // Once a schedulable is chosen the value is no longer 1, so later calls decline until it is
  // reset; only a schedulable of the current one's domain is accepted.
  if (state.donation != 1) return false;
  Schedulable* current = internal::CurrentSchedulable();
  if (current == nullptr || current->domain() != schedulable->domain()) {
    return false;
  }
  state.donation = reinterpret_cast<std::uintptr_t>(schedulable);
  return true;
}

}  // namespace scheduling
}  // namespace base
