/*
 * Gives each Var a small integer id, reused once that Var is destroyed, which indexes a per-thread
 * vector of copies. Var::Get clones the prototype on a thread's first access and links the copy
 * into the Var's circular list. Thread exit and ~Var both unlink copies under one global mutex and
 * drop their references only after releasing it, so whichever runs first detaches a copy and the
 * other no longer sees it.
 */
#include "thread/thread_local_var.h"

#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/debugging/leak_check.h"
#include "absl/synchronization/mutex.h"
#include "base/process_state.h"

namespace thread {
namespace local {
namespace internal {
namespace {

// Guards id allocation, every variable's list of copies and every thread's
// slot array.
absl::Mutex global_lock(absl::kConstInit);
std::vector<int64_t>* free_ids ABSL_GUARDED_BY(global_lock) = nullptr;
int64_t next_id ABSL_GUARDED_BY(global_lock) = 0;

// Freed ids are reused before new ones are issued: after ids 0, 1 and 2, destroying the Var with
// id 1 makes the next Var get 1 again, which keeps slot vectors short.
int64_t TakeId() {
  absl::MutexLock lock(&global_lock);
  if (free_ids == nullptr) free_ids = new std::vector<int64_t>();
  if (!free_ids->empty()) {
    const int64_t id = free_ids->back();
    free_ids->pop_back();
    return id;
  }
  return next_id++;
}

}  // namespace

// Sentinel of a variable's list of copies; never cloned.
class ListHead final : public Instance {
 public:
  ListHead() { prev_ = next_ = this; }
  Instance* Clone() const override { return nullptr; }
};

// One thread's copies, indexed by variable id; released at thread exit.
struct SlotArray {
  // Runs when the thread's thread_local is destroyed at exit; references are dropped after the
  // lock is released, so no Instance destructor runs under global_lock.
  ~SlotArray() {
    std::vector<Instance*> released;
    {
      absl::MutexLock lock(&global_lock);
      for (Instance* instance : slots) {
        if (instance == nullptr) continue;
        instance->prev_->next_ = instance->next_;
        instance->next_->prev_ = instance->prev_;
        instance->slots_ = nullptr;
        released.push_back(instance);
      }
      slots.clear();
    }
    for (Instance* instance : released) instance->Unref();
  }
  std::vector<Instance*> slots ABSL_GUARDED_BY(global_lock);
};

namespace {
// Each thread's first Get constructs this, and its exit destroys it.
thread_local SlotArray thread_slots;
}  // namespace

void Instance::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

Var::Var(Instance* prototype) : id_(TakeId()), prototype_(prototype) {}

Instance* Var::Get() {
  SlotArray* slots = &thread_slots;
  absl::MutexLock lock(&global_lock);
  const size_t index = static_cast<size_t>(id_);
  // The vector grows to id+1 entries, filled with null: id 5 on a fresh thread gives size 6.
  if (slots->slots.size() <= index) slots->slots.resize(index + 1, nullptr);
  Instance*& slot = slots->slots[index];
  if (slot == nullptr) {
    Instance* copy = prototype_->Clone();
    // The sentinel is made only when a thread first takes a copy.
    if (instances_ == nullptr) instances_ = new ListHead();
    copy->slots_ = slots;
    copy->prev_ = instances_;
    copy->next_ = instances_->next_;
    instances_->next_->prev_ = copy;
    instances_->next_ = copy;
    slot = copy;
  }
  return slot;
}

Var::~Var() {
  std::vector<Instance*> released;
  {
    absl::MutexLock lock(&global_lock);
    // Other exit-time code may still run and use the copies.
    if (base::ProcessIsDying()) {
      absl::IgnoreLeak(prototype_);
      if (instances_ != nullptr) absl::IgnoreLeak(instances_);
      return;
    }
    if (instances_ != nullptr) {
      for (Instance* copy = instances_->next_; copy != instances_;
           copy = copy->next_) {
        // Clears the owning thread's slot, so its later Get clones a fresh copy if the id is
        // reused.
        copy->slots_->slots[static_cast<size_t>(id_)] = nullptr;
        copy->slots_ = nullptr;
        released.push_back(copy);
      }
      delete static_cast<ListHead*>(instances_);
    }
    // free_ids is non-null here because TakeId created it in the constructor.
    free_ids->push_back(id_);
  }
  for (Instance* copy : released) copy->Unref();
  prototype_->Unref();
}

}  // namespace internal
}  // namespace local
}  // namespace thread
