#ifndef BASE_SCHEDULING_SCHEDULER_H_
#define BASE_SCHEDULING_SCHEDULER_H_

#include <atomic>

#include "base/scheduling/schedulable.h"

namespace base {
namespace scheduling {

class Domain;

// A node of a domain's scheduler tree. It decides which of the schedulables
// it manages run in the slots it holds in its parent (a root scheduler holds
// them in the domain). The framework calls Wake, ScheduleManaged and
// StopRunning from any thread; a scheduler serialises them itself.
//
// Lifetime: a reference count that starts at 1; each child scheduler and each
// managed schedulable holds one. The last reference releases the scheduler,
// which is deleted once scheduling is allowed on the releasing thread.
class Scheduler {
 public:
  // A root scheduler with the domain's concurrency as its slot count,
  // recorded as the domain's root. A second root for one domain is fatal.
  explicit Scheduler(Domain* domain);
  // A child one level below `parent`, holding a reference on it; more slots
  // than the parent has is fatal.
  Scheduler(Scheduler* parent, int num_slots);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A new schedulable of `type` managed by this scheduler; it holds a
  // reference until DeleteManagedSchedulable.
  virtual Schedulable* NewManagedSchedulable(Schedulable::Type type);
  // A child drops its reference on the parent.
  virtual ~Scheduler();

  // `schedulable` became runnable: queue it. Returns a free slot that is now
  // in use and must be posted upward, or the null slot.
  virtual Slot Wake(Schedulable* schedulable) = 0;
  // Chooses what `slot` runs next. `current` (null when the slot has just
  // been woken) stops running in it: with `requeue` it stays runnable and is
  // queued again, else it has stopped being runnable. Null gives the slot
  // back to the free slots.
  virtual Schedulable* ScheduleManaged(Slot slot, Schedulable* current,
                                       bool requeue) = 0;
  // `schedulable` stops running in `slot`, requeued or no longer runnable.
  // True while the slot stays in use (ScheduleManaged with no current then
  // chooses its next); false gives it back to the free slots.
  virtual bool StopRunning(Slot slot, Schedulable* schedulable,
                           bool requeue) = 0;
  // Frees a schedulable made by NewManagedSchedulable and drops its
  // reference.
  virtual void DeleteManagedSchedulable(Schedulable* schedulable);
  virtual void NotifyOrphaned() {}

  void AddReference();
  // Drops a reference and releases the scheduler when it was the last.
  void DropReference();
  // Its owner lets go of it: marks it orphaned, tells it, drops one
  // reference.
  void Orphan();
  // Deletes the scheduler as soon as scheduling is allowed on this thread.
  void Release();

  // A slot of this scheduler: from the parent, or a fresh top-level one for
  // a root.
  Slot NewManagingSlot();
  void DeleteManagingSlot(Slot slot);

  Domain* domain() const { return domain_; }
  Scheduler* parent() const { return parent_; }
  int depth() const { return depth_; }
  int num_slots() const { return num_slots_; }
  bool orphaned() const { return orphaned_.load(std::memory_order_acquire); }

 private:
  Domain* const domain_;
  Scheduler* const parent_;
  const int depth_;
  const int num_slots_;
  std::atomic<int> references_{1};
  std::atomic<bool> orphaned_{false};
};

// Gives `schedulable` back to the scheduler that manages it, or frees it
// when none does.
void DeleteSchedulable(Schedulable* schedulable);

}  // namespace scheduling
}  // namespace base

#endif  // BASE_SCHEDULING_SCHEDULER_H_
