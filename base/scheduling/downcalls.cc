#include "base/scheduling/downcalls.h"

#include <cstdint>

#include "absl/base/internal/raw_logging.h"
#include "base/scheduling/scheduler.h"
#include "base/scheduling/thread_state.h"

namespace base {
namespace scheduling {
namespace {

// Marks the calling thread as inside scheduler code for its lifetime, unless
// an outer scope already does; deferred functions run when the outermost one
// ends.
class SchedulerScope {
 public:
  SchedulerScope() : outermost_(internal::EnterScheduler()) {}
  SchedulerScope(const SchedulerScope&) = delete;
  SchedulerScope& operator=(const SchedulerScope&) = delete;
  ~SchedulerScope() {
    if (outermost_) internal::LeaveScheduler();
  }

 private:
  const bool outermost_;
};

class DisabledRescheduling {
 public:
  DisabledRescheduling() { ++internal::CurrentThreadState().rescheduling_disabled; }
  DisabledRescheduling(const DisabledRescheduling&) = delete;
  DisabledRescheduling& operator=(const DisabledRescheduling&) = delete;
  ~DisabledRescheduling() {
    --internal::CurrentThreadState().rescheduling_disabled;
  }
};

// `slot` is in use and has no schedulable yet: asks the schedulers down from
// it for one, through nested slots, until an executable one is found.
Schedulable* RunnableLeafOf(Slot slot) {
  for (;;) {
    Schedulable* next = slot->slot_owner->ScheduleManaged(slot, nullptr, false);
    // A scheduler hands out a slot only with a schedulable queued for it.
    if (next == nullptr) {
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "next != nullptr",
                   "slot in use with nothing to run");
    }
    next->managing_slot = slot;
    if (next->type != Schedulable::kManagingSlot) return next;
    slot = Slot(next);
  }
}

}  // namespace

void Downcalls::Post(Schedulable* schedulable) {
  DisabledRescheduling disabled;
  if (Schedulable* next = HierarchicalPostAndSchedule(schedulable, 1)) {
    next->domain()->ResumeAdditionalSchedulable(next);
  }
}

Schedulable* Downcalls::HierarchicalPostAndSchedule(Schedulable* schedulable,
                                                    std::int32_t amount) {
  SchedulerScope scope;
  Schedulable* posted = schedulable;
  for (;;) {
    const std::int32_t before =
        posted->runnable_count.fetch_add(amount, std::memory_order_acq_rel);
    // Only the move from negative to 0 or more makes it runnable.
    if (before >= 0 || std::int64_t{before} + amount < 0) return nullptr;
    if (posted->scheduler == nullptr) return RunnableLeafOf(Slot(posted));
    const Slot slot = posted->scheduler->Wake(posted);
    if (slot == Slot::NullSlot()) return nullptr;
    posted = slot.get();
    amount = 1;
  }
}

Slot Downcalls::HierarchicalStopRunning(Schedulable* schedulable,
                                        bool requeue) {
  // Cleared before the scheduler learns of the stop: from then on another
  // thread may give the schedulable a new slot.
  Slot slot = schedulable->managing_slot;
  schedulable->managing_slot = Slot::NullSlot();
  Schedulable* stopping = schedulable;
  for (;;) {
    if (slot->slot_owner->StopRunning(slot, stopping, requeue)) return slot;
    // The slot went back to its scheduler, so it stops running in its own
    // slot, unless it was posted again meanwhile. Its own slot is read
    // first: once its count drops below 0 another thread may reuse it.
    Schedulable* given_back = slot.get();
    const Slot up = given_back->managing_slot;
    if (given_back->runnable_count.fetch_sub(1, std::memory_order_acq_rel) >
        0) {
      return slot;
    }
    if (given_back->scheduler == nullptr) return Slot::NullSlot();
    stopping = given_back;
    slot = up;
    requeue = false;
  }
}

Schedulable* Downcalls::ScheduleNext(Schedulable* schedulable, bool requeue) {
  SchedulerScope scope;
  const Slot slot = HierarchicalStopRunning(schedulable, requeue);
  return slot == Slot::NullSlot() ? nullptr : RunnableLeafOf(slot);
}

bool Downcalls::UserSchedule(bool is_yield, KernelTimeout timeout) {
  internal::ThreadState& state = internal::CurrentThreadState();
  if (state.donation > 1) {
    Schedulable* donated = reinterpret_cast<Schedulable*>(state.donation);
    state.donation = 1;
    Post(donated);
  }
  Schedulable* current = internal::CurrentSchedulable();
  DisabledRescheduling disabled;
  if (current->managing_slot == Slot::NullSlot()) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "prev->managing_slot != Slot::NullSlot()",
                 "Attempt to reschedule without a slot (inside PBR?).");
  }
  Domain* domain = current->domain();
  domain->EnteringScheduler(current);
  // A post that arrived while it ran is taken without leaving the slot.
  if (!is_yield &&
      current->runnable_count.fetch_sub(1, std::memory_order_acq_rel) > 0) {
    return true;
  }
  Schedulable* next = ScheduleNext(current, is_yield);
  if (next == nullptr) return domain->BlockCurrent(current, timeout);
  if (next == current) return true;
  return domain->SwapCurrent(current, next, timeout);
}

Schedulable* Downcalls::DomainObservedBlocking(Schedulable* schedulable) {
  schedulable->runnable_count.fetch_sub(kSynchronizeBlockCount,
                                        std::memory_order_acq_rel);
  return ScheduleNext(schedulable, false);
}

Schedulable* Downcalls::DomainObservedWakeup(Schedulable* schedulable) {
  if (schedulable->runnable_count.load(std::memory_order_relaxed) >=
      kSynchronizeBlockMinCount) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "woken->runnable_count.load(std::memory_order_relaxed) < "
                 "kSynchronizeBlockMinCount",
                 "unmatched DomainObservedWakeup()");
  }
  return HierarchicalPostAndSchedule(schedulable, kSynchronizeWakeupCount);
}

Schedulable* Downcalls::DomainObservedTimeout(Schedulable* schedulable) {
  return HierarchicalPostAndSchedule(schedulable, 1);
}

}  // namespace scheduling
}  // namespace base
