#ifndef BASE_SCHEDULING_DOWNCALLS_H_
#define BASE_SCHEDULING_DOWNCALLS_H_

#include <cstdint>

#include "base/scheduling/domain.h"
#include "base/scheduling/schedulable.h"

namespace base {
namespace scheduling {

// The framework's entry points for the blocking hooks and the domains.
class Downcalls {
 public:
  // One post to `schedulable`; when that makes a schedulable ready to run in
  // a slot, its domain resumes it.
  static void Post(Schedulable* schedulable);
  // The calling thread's schedulable blocks (`is_yield`: lets others run
  // first) until posted or until the time-out; true when it was posted.
  static bool UserSchedule(bool is_yield, KernelTimeout timeout);
  // `schedulable` stops running in its slot: requeued when `requeue`, else
  // no longer runnable. Returns what the slot runs next: `schedulable`
  // itself, another one, which the caller resumes, or null when the slot
  // went back.
  static Schedulable* ScheduleNext(Schedulable* schedulable, bool requeue);
  // Adds `amount` posts to `schedulable` and wakes it up the scheduler tree
  // when that makes it runnable. Returns the schedulable that a newly used
  // top-level slot runs, which the caller resumes, or null.
  static Schedulable* HierarchicalPostAndSchedule(Schedulable* schedulable,
                                                  std::int32_t amount);
  // `schedulable` stops running in its slot, and each slot given back stops
  // in its own. Returns the slot that stays in use, whose next schedulable is
  // still to be chosen, or the null slot.
  static Slot HierarchicalStopRunning(Schedulable* schedulable, bool requeue);

  // The calling thread, running `schedulable`, blocks in the kernel: its slot
  // goes to the returned schedulable (null: none), which the caller resumes.
  static Schedulable* DomainObservedBlocking(Schedulable* schedulable);
  // The kernel wait of `schedulable` ended: null, it waits for a slot; itself,
  // it goes on; another, that one runs first.
  static Schedulable* DomainObservedWakeup(Schedulable* schedulable);
  // The wait of `schedulable` passed its deadline: null, it keeps waiting for
  // a slot; itself, it goes on; another, that one runs first.
  static Schedulable* DomainObservedTimeout(Schedulable* schedulable);

  // Calls fn(arg) now, or, inside scheduler code, once the thread leaves it;
  // pending ones run last appended first.
  static void RunWhenSchedulingAllowed(void (*fn)(void*), void* arg);
};

// Clears the fiber flag of the calling thread's schedulable, if it has one.
void InternalDetachFiber();

}  // namespace scheduling
}  // namespace base

#endif  // BASE_SCHEDULING_DOWNCALLS_H_
