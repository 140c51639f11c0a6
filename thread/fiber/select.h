#ifndef THREAD_FIBER_SELECT_H_
#define THREAD_FIBER_SELECT_H_

// Waiting on several operations at once. A select offers cases (a channel
// read or write, a one-shot event), completes exactly one of them and says
// which, or gives up at a deadline. Every blocking wait of the fiber library
// is one select. Any thread may select, notify, read or write.
//
// Lock order: a selectable's own lock (a channel's mutex, an event's spin
// lock) before selector mutexes; two selector mutexes in address order.

#include <atomic>
#include <cstdint>

#include "absl/base/internal/spinlock.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/inlined_vector.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "util/time/clock.h"

namespace thread {
namespace internal {
class Selectable;
}  // namespace internal

// One operation offered to a select: the object acted on and two arguments
// whose meaning is the selectable's (a channel read: destination and ok
// flag; a write: source and transfer function; an event: none).
struct Case {
  internal::Selectable* selectable;
  void* first;
  void* second;
};

using CaseVector = absl::InlinedVector<Case, 4>;

// Completes one of `cases` and returns its index, or returns -1 once
// `deadline` has passed. `absl::InfinitePast()` polls without waiting;
// `absl::InfiniteFuture()` waits without limit, except with no case at all,
// which can never complete and returns -1 at once. A `clock` other than the
// real clock waits through its AwaitWithDeadline; null means real time.
int SelectUntil(util::Clock* clock, absl::Time deadline,
                const CaseVector& cases);

namespace internal {

// The state of one select call, on the caller's stack.
struct Selector {
  absl::Mutex mu;
  // -1 until a case completes, then that case's index; the number of cases
  // once the deadline has passed. Set once.
  int32_t picked ABSL_GUARDED_BY(mu) = -1;
  absl::CondVar cv;  // signalled when picked is set
};

// One case during a select. Selectables keep the states waiting on them in
// a circular doubly linked ring; prev is null while the state is on none.
struct CaseState {
  const Case* c = nullptr;
  int32_t index = 0;  // of the case in the caller's vector
  Selector* sel = nullptr;
  CaseState* prev = nullptr;
  CaseState* next = nullptr;
};

// Rings, served first come first served: a new state goes just before the
// head. The caller holds the selectable's lock.
void LinkTail(CaseState** head, CaseState* cs);
// Does nothing for a state on no ring.
void Unlink(CaseState** head, CaseState* cs);

// What a select acts on. Handle and Unregister follow one contract, with
// every decision about `picked` taken under the state's selector mutex:
//  - an operation that can be done now while `picked` is -1 is done,
//    `picked` set to the state's index, the condition signalled: true;
//  - when `picked` already holds another case of the same select, channel
//    ends return true and do nothing, events return false;
//  - otherwise the state is linked at the tail of the ring when `can_block`
//    and false returned.
// A selectable that later completes a linked state sets `picked` if it is
// still -1, signals, and in every case unlinks the state.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual bool Handle(CaseState* cs, bool can_block) = 0;
  // Unlinks `cs` if it is still linked.
  virtual void Unregister(CaseState* cs) = 0;
};

}  // namespace internal

// A one-shot event: once notified it stays so, and every select on it
// completes at once. Thread-safe; no Notify, Handle or Unregister may run
// once destruction starts.
class PermanentEvent : public internal::Selectable {
 public:
  PermanentEvent() = default;
  PermanentEvent(const PermanentEvent&) = delete;
  PermanentEvent& operator=(const PermanentEvent&) = delete;
  ~PermanentEvent() override;

  // Marks the event notified and completes every select waiting on it. A
  // second call changes nothing.
  void Notify();
  bool HasBeenNotified() const {
    return notified_.load(std::memory_order_acquire);
  }

  // A case for a select; completes once the event is notified.
  Case OnNotified() { return Case{this, nullptr, nullptr}; }

  bool Handle(internal::CaseState* cs, bool can_block) override;
  void Unregister(internal::CaseState* cs) override;

 private:
  friend class SelectPeer;  // tests

  absl::base_internal::SpinLock lock_{
      absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL};
  // Written under lock_; read without it by HasBeenNotified.
  std::atomic<bool> notified_{false};
  internal::CaseState* waiters_ ABSL_GUARDED_BY(lock_) = nullptr;
};

}  // namespace thread

#endif  // THREAD_FIBER_SELECT_H_
