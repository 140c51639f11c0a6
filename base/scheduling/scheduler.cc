/*
 * Handles the scheduler tree's lifetime and slot plumbing: root and child construction, the
 * reference count, and making and freeing schedulables. Each managed schedulable and each child
 * holds a reference, so a scheduler outlives all of them. The last DropReference defers deletion
 * through RunWhenSchedulingAllowed instead of deleting inside scheduler code. A root's managing
 * slots have no managing scheduler and are plain allocations; a child's come from its parent as
 * managed schedulables.
 */
#include "base/scheduling/scheduler.h"

#include "absl/base/internal/raw_logging.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/downcalls.h"
#include "compat/log/check.h"

namespace base {
namespace scheduling {

Domain* Schedulable::domain() const {
  // A root's slots have a null scheduler, so their domain comes from slot_owner instead.
  return scheduler != nullptr ? scheduler->domain() : slot_owner->domain();
}

Scheduler::Scheduler(Domain* domain)
    : domain_(domain),
      parent_(nullptr),
      depth_(0),
      num_slots_(domain->concurrency()) {
  // Checked before set_root_scheduler so that an existing root is never overwritten.
  if (domain->root_scheduler() != nullptr) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "!root_scheduler_",
                 "domain already has a root scheduler");
  }
  domain->set_root_scheduler(this);
}

Scheduler::Scheduler(Scheduler* parent, int num_slots)
    : domain_(parent->domain()),
      parent_(parent),
      depth_(parent->depth() + 1),
      num_slots_(num_slots) {
  CHECK(parent->num_slots() >= num_slots_);
  // Paired with DropReference in the destructor, which keeps the parent alive while any child
  // exists.
  parent->AddReference();
}

Scheduler::~Scheduler() {
  if (parent_ != nullptr) {
    parent_->DropReference();
  } else if (domain_->root_scheduler() == this) {
    domain_->set_root_scheduler(nullptr);
  }
}

Schedulable* Scheduler::NewManagedSchedulable(Schedulable::Type type) {
  AddReference();
  return new Schedulable(type, this);
}

void Scheduler::DeleteManagedSchedulable(Schedulable* schedulable) {
  // The schedulable is freed first because dropping the last reference may schedule deletion of
  // this scheduler.
  delete schedulable;
  DropReference();
}

void Scheduler::AddReference() {
  references_.fetch_add(1, std::memory_order_relaxed);
}

void Scheduler::DropReference() {
  // fetch_sub returns the value before the drop, so 1 means this call took the count to 0. acq_rel
  // makes the other holders' earlier writes visible to the thread that releases.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) Release();
}

void Scheduler::Orphan() {
  // Drops the reference the count started with; the scheduler lives on while any schedulable or
  // child still holds one.
  orphaned_.store(true, std::memory_order_release);
  NotifyOrphaned();
  DropReference();
}

void Scheduler::Release() {
  // Deferred because DropReference can be reached inside scheduler code; deletion waits until the
  // thread leaves it.
  Downcalls::RunWhenSchedulingAllowed(
      [](void* scheduler) { delete static_cast<Scheduler*>(scheduler); }, this);
}

Slot Scheduler::NewManagingSlot() {
  Schedulable* slot =
      parent_ != nullptr
          ? parent_->NewManagedSchedulable(Schedulable::kManagingSlot)
          : new Schedulable(Schedulable::kManagingSlot, nullptr);
  slot->slot_owner = this;
  return Slot(slot);
}

void Scheduler::DeleteManagingSlot(Slot slot) { DeleteSchedulable(slot.get()); }

void DeleteSchedulable(Schedulable* schedulable) {
  // Matches NewManagingSlot: managed schedulables go back through their scheduler and drop its
  // reference, and a root's slots are plainly deleted.
  if (schedulable->scheduler != nullptr) {
    schedulable->scheduler->DeleteManagedSchedulable(schedulable);
  } else {
    delete schedulable;
  }
}

}  // namespace scheduling
}  // namespace base
