#ifndef THREAD_FIBER_SCHEDULER_TYPES_H_
#define THREAD_FIBER_SCHEDULER_TYPES_H_

// The flat-combining lock and the ordered schedulers of cooperative fibers.

#include <atomic>
#include <cstdint>

#include "absl/container/inlined_vector.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/schedulable.h"
#include "base/scheduling/scheduler.h"

namespace thread {

class CombinerLockPeer;

namespace internal {

// A lock for short critical sections under contention. A thread that finds
// it held queues its section and lets the holder run it on its behalf, so
// that a burst of sections runs on one thread without handing the lock over
// between them. Sections of one lock never run at the same time, and run on
// whatever thread holds the lock: they must not rely on the caller's thread.
class CombinerLock {
 public:
  using Function = long (*)(void*);

  constexpr CombinerLock() = default;
  CombinerLock(const CombinerLock&) = delete;
  CombinerLock& operator=(const CombinerLock&) = delete;
  // Nothing may be pending or running: fatal otherwise.
  ~CombinerLock();

  // Runs function(argument) under the lock and returns its result.
  long ExecuteLocked(Function function, void* argument);
  // The same for a callable returning long.
  template <typename Section>
  long ExecuteLocked(Section& section) {
    return ExecuteLocked(
        [](void* s) -> long { return (*static_cast<Section*>(s))(); },
        &section);
  }

 private:
  friend class ::thread::CombinerLockPeer;
  struct Request;

  // Runs the requests of `batch` and maybe one batch more, then the caller's
  // own section unless it was among them, and releases the lock.
  long Combine(Request* batch, Request* own, Function function, void* argument);
  // A bounded sleep of a requester whose request is not done yet.
  void Wait(const std::atomic<std::int32_t>* done);

  // Bit 0: locked. Above it: the newest pending request, linked to older
  // ones.
  std::atomic<std::uintptr_t> queue_{0};
  // Bit 0: a waiter may sleep on it; the bits above count wake-ups.
  std::atomic<std::int32_t> wake_{0};
};

}  // namespace internal

enum class Ordering : std::int32_t {
  kFirstInFirstOut = 0,
  kLastInFirstOut = 1,
};

// A scheduler with one run queue that gives its slots to queued schedulables
// in the order of its Ordering. A requeued schedulable goes to the back of
// the queue in both orderings. Its operations run inside its combining lock.
class OrderedScheduler : public base::scheduling::Scheduler {
 public:
  // The domain's root scheduler.
  OrderedScheduler(base::scheduling::Domain* domain, Ordering ordering);
  OrderedScheduler(base::scheduling::Scheduler* parent, int num_slots,
                   Ordering ordering);
  ~OrderedScheduler() override;

  base::scheduling::Slot Wake(base::scheduling::Schedulable* schedulable)
      override;
  base::scheduling::Schedulable* ScheduleManaged(
      base::scheduling::Slot slot, base::scheduling::Schedulable* current,
      bool requeue) override;
  bool StopRunning(base::scheduling::Slot slot,
                   base::scheduling::Schedulable* schedulable,
                   bool requeue) override;

  Ordering ordering() const { return ordering_; }

 private:
  void FillFreeSlots();
  // Under the lock.
  void Append(base::scheduling::Schedulable* schedulable);
  base::scheduling::Schedulable* Pop();
  void GiveBack(base::scheduling::Slot slot);

  internal::CombinerLock lock_;
  const Ordering ordering_;
  std::int32_t slots_in_use_ = 0;
  // Woken and not stopped since: queued or running.
  std::int32_t runnable_ = 0;
  base::scheduling::Schedulable* head_ = nullptr;
  base::scheduling::Schedulable* tail_ = nullptr;
  absl::InlinedVector<base::scheduling::Slot, 1> free_slots_;
};

// The domain's root scheduler: first in, first out, one slot per unit of the
// domain's concurrency.
OrderedScheduler* NewRootFIFOScheduler(base::scheduling::Domain* domain);
// Last in, first out under `parent`; more slots than the parent has is
// fatal.
OrderedScheduler* NewChildLIFOScheduler(base::scheduling::Scheduler* parent,
                                        int num_slots);

}  // namespace thread

#endif  // THREAD_FIBER_SCHEDULER_TYPES_H_
