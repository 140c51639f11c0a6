/*
 * Implements a flat-combining lock and a single-queue scheduler built on it. A thread that finds
 * the lock held pushes a request onto a lock-free stack that shares one word with the lock bit.
 * The holder runs the pending requests, then its own section, and wakes sleepers through a futex
 * word. OrderedScheduler keeps an intrusive run queue, a count of runnable schedulables and a pool
 * of free slots. Wake, ScheduleManaged and StopRunning change these only inside a section of that
 * lock, so the lock's one-section-at-a-time rule is their only synchronization.
 */
#include "thread/fiber/scheduler-types.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>

#include "absl/base/internal/cycleclock.h"
#include "absl/base/internal/spinlock_wait.h"
#include "base/weak_links.h"
#include "compat/log/check.h"

namespace thread {
namespace internal {
namespace {

// Bit 0 of queue_. queue_ == kLocked means held with nothing pending, and 0 means free and empty.
constexpr std::uintptr_t kLocked = 1;
// Passes a requester spins before it starts sleeping between them.
constexpr int kSpinPasses = 10001;
// A second batch is taken only while at most this many sections have run.
constexpr int kSecondBatchLimit = 15;

std::int64_t WaitClock() {
  return absl::base_internal::CycleClock::Now() / 2;
}

// Reports the time from pushing a request until its result was available, to both the global and
// the per-lock profile.
void ReportWait(const void* lock, std::int64_t wait_start) {
  const std::int64_t waited = WaitClock() - wait_start;
  base::SubmitMutexProfileData(waited);
  base::SubmitMutexLockProfileData(lock, waited);
}

}  // namespace

// On the requester's stack; 8-byte aligned, so bit 0 of its address is free
// for the lock bit.
struct alignas(8) CombinerLock::Request {
  // The next older request. The stack is newest-first, so a batch runs in reverse order of
  // arrival.
  Request* next;
  // 1 once executed; from then on the request is its owner's again.
  std::atomic<std::int32_t> done;
  std::int64_t wait_start;
  Function function;
  void* argument;
  long result;
};

// queue_ must be exactly 0: not held, and with no request linked.
CombinerLock::~CombinerLock() {
  CHECK(queue_.load(std::memory_order_relaxed) == 0) << "queue not empty";
}

// Either takes the lock and combines, or pushes one request and spins until a holder marks it
// done. The request lives in this frame, so it returns only after done is 1 or after taking the
// lock itself.
long CombinerLock::ExecuteLocked(Function function, void* argument) {
  Request own;
  bool queued = false;
  int passes = 0;
  for (;;) {
    std::uintptr_t q = queue_.load(std::memory_order_acquire);
    // Free: take the lock together with every pending request, including this thread's own if it
    // queued earlier and nobody has run it yet.
    if ((q & kLocked) == 0) {
      // Taking the lock takes the pending requests too (acquire: their
      // contents were published by the pushes).
      if (!queue_.compare_exchange_weak(q, kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        continue;
      }
      // A queued own request is either in q's list or was already run by the previous holder. In
      // both cases Combine does not call function again and returns own.result.
      return Combine(reinterpret_cast<Request*>(q), queued ? &own : nullptr,
                     function, argument);
    }
    if (!queued) {
      own.function = function;
      own.argument = argument;
      // Reset before publication. The release CAS makes these fields visible to the holder that
      // later takes the request.
      own.done.store(0, std::memory_order_relaxed);
      own.wait_start = WaitClock();
      own.next = reinterpret_cast<Request*>(q & ~kLocked);
      if (!queue_.compare_exchange_weak(
              q, reinterpret_cast<std::uintptr_t>(&own) | kLocked,
              std::memory_order_release, std::memory_order_relaxed)) {
        continue;
      }
      queued = true;
    }
    // Spins for the first 10001 passes, then calls Wait on each pass. Wait may return early, so
    // done is rechecked after it.
    if (++passes > kSpinPasses) Wait(&own.done);
    // Acquire pairs with the holder's release store, so result is readable.
    if (own.done.load(std::memory_order_acquire) == 1) {
      ReportWait(this, own.wait_start);
      return own.result;
    }
  }
}

// Runs the taken batch, then at most one more batch, and only if 15 or fewer sections ran.
// Example: a first batch of 16 ends combining, and later pushes stay queued for the next locker.
long CombinerLock::Combine(Request* batch, Request* own, Function function,
                           void* argument) {
  int executed = 0;
  int others = 0;
  std::int64_t wait_start_sum = 0;
  std::int64_t earliest_wait_start = std::numeric_limits<std::int64_t>::max();
  bool second_batch_taken = false;
  for (;;) {
    while (batch != nullptr) {
      // next is read before done is set, because once done is 1 the owner may return and its frame
      // is gone.
      Request* next = batch->next;
      batch->result = batch->function(batch->argument);
      ++executed;
      if (batch != own) {
        ++others;
        // Only other threads' requests feed the unlock profile. The caller's own wait is reported
        // at the end.
        wait_start_sum += batch->wait_start;
        earliest_wait_start = std::min(earliest_wait_start, batch->wait_start);
      }
      batch->done.store(1, std::memory_order_release);
      batch = next;
    }
    if (executed > kSecondBatchLimit || second_batch_taken ||
        queue_.load(std::memory_order_relaxed) == kLocked) {
      break;
    }
    second_batch_taken = true;
    batch = reinterpret_cast<Request*>(
        queue_.exchange(kLocked, std::memory_order_acq_rel) & ~kLocked);
  }
  long result = 0;
  // The caller's section runs after all requests, and only when it was not queued itself.
  if (own == nullptr) result = function(argument);

  // Requests pushed meanwhile stay queued for the next thread that locks.
  const std::uintptr_t released =
      queue_.fetch_and(~kLocked, std::memory_order_release);
  if ((released & ~kLocked) != 0 || others > 0) {
    std::int32_t w = wake_.load(std::memory_order_relaxed);
    // Adds one to the count in bits 1 and up and clears bit 0. Example: w = 5 (count 2, sleeper
    // flag) becomes 6 and a futex wake follows. w = 4 also becomes 6, without a system call. The
    // value change makes a concurrent FUTEX_WAIT on the old value return.
    while (!wake_.compare_exchange_weak(w, (w + 2) & ~1,
                                        std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    if (w & 1) {
      syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&wake_),
              FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
      if (others > 0) {
        // now * others - wait_start_sum is the others' total wait, and now - earliest_wait_start
        // is the longest one.
        const std::int64_t now = WaitClock();
        base::SubmitMutexUnlockProfileData(
            this, now * others - wait_start_sum, now - earliest_wait_start, 0);
      }
    }
  }
  if (own != nullptr) {
    ReportWait(this, own->wait_start);
    result = own->result;
  }
  return result;
}

// Sets the sleeper flag in bit 0 of wake_ and sleeps on that word. The suggested spin delay is the
// timeout, so a missed wake-up costs at most one delay. If wake_ changed first, it returns without
// sleeping.
void CombinerLock::Wait(const std::atomic<std::int32_t>* done) {
  std::int32_t w = wake_.load(std::memory_order_relaxed);
  if ((w & 1) == 0) {
    if (!wake_.compare_exchange_strong(w, w | 1, std::memory_order_relaxed)) {
      return;
    }
    w |= 1;
  }
  // Checked after setting the flag: a holder that marks done later sees bit 0 set, or changes
  // wake_ so the futex wait returns.
  if (done->load(std::memory_order_acquire) == 1) return;
  const std::int64_t delay_ns =
      absl::base_internal::SpinLockSuggestedDelayNS(1);
  timespec timeout;
  timeout.tv_sec = static_cast<time_t>(delay_ns / 1000000000);
  timeout.tv_nsec = static_cast<long>(delay_ns % 1000000000);
  const int saved_errno = errno;
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&wake_),
          FUTEX_WAIT_PRIVATE, w, &timeout, nullptr, 0);
  errno = saved_errno;
}

}  // namespace internal

using base::scheduling::Schedulable;
using base::scheduling::Slot;

OrderedScheduler::OrderedScheduler(base::scheduling::Domain* domain,
                                   Ordering ordering)
    : Scheduler(domain), ordering_(ordering) {
  FillFreeSlots();
}

OrderedScheduler::OrderedScheduler(base::scheduling::Scheduler* parent,
                                   int num_slots, Ordering ordering)
    : Scheduler(parent, num_slots), ordering_(ordering) {
  FillFreeSlots();
}

OrderedScheduler::~OrderedScheduler() {
  // Only free slots are deleted here; a slot still in use is not in free_slots_.
  for (Slot slot : free_slots_) DeleteManagingSlot(slot);
}

void OrderedScheduler::FillFreeSlots() {
  free_slots_.reserve(num_slots());
  for (int i = 0; i < num_slots(); ++i) free_slots_.push_back(NewManagingSlot());
}

void OrderedScheduler::Append(Schedulable* schedulable) {
  schedulable->run_queue_link = nullptr;
  if (head_ == nullptr) {
    head_ = tail_ = schedulable;
  } else {
    tail_->run_queue_link = schedulable;
    tail_ = schedulable;
  }
}

Schedulable* OrderedScheduler::Pop() {
  Schedulable* popped = head_;
  if (popped == nullptr) return nullptr;
  head_ = popped->run_queue_link;
  if (head_ == nullptr) tail_ = nullptr;
  popped->run_queue_link = nullptr;
  return popped;
}

void OrderedScheduler::GiveBack(Slot slot) {
  free_slots_.push_back(slot);
  --slots_in_use_;
}

// Queues the schedulable and returns a free slot if one exists. Otherwise it returns the
// default-constructed slot, which callers compare with Slot::NullSlot(). Under LIFO a non-empty
// queue gets it at the head. An empty queue uses Append, which gives the same result in both
// orderings.
Slot OrderedScheduler::Wake(Schedulable* schedulable) {
  Slot slot;
  auto section = [&]() -> long {
    if (head_ != nullptr && ordering_ == Ordering::kLastInFirstOut) {
      schedulable->run_queue_link = head_;
      head_ = schedulable;
    } else {
      Append(schedulable);
    }
    ++runnable_;
    if (slots_in_use_ < num_slots()) {
      ++slots_in_use_;
      slot = free_slots_.back();
      free_slots_.pop_back();
    }
    return 0;
  };
  lock_.ExecuteLocked(section);
  return slot;
}

// A null current means a slot was just granted and takes the head. With requeue, current goes to
// the back and the head runs, or current keeps running if nobody waits. Otherwise current stops.
// Example: slots_in_use_ = 1 and runnable_ = 2 gives 2 > 1, so the head runs and runnable_ drops
// to 1. With runnable_ = 1 the slot is given back and null is returned.
Schedulable* OrderedScheduler::ScheduleManaged(Slot slot, Schedulable* current,
                                               bool requeue) {
  Schedulable* next = nullptr;
  auto section = [&]() -> long {
    if (current == nullptr) {
      next = Pop();
    } else if (requeue) {
      if (head_ == nullptr) {
        next = current;
      } else {
        next = Pop();
        Append(current);
      }
    } else if (runnable_-- > slots_in_use_) {
      next = Pop();
    } else {
      GiveBack(slot);
    }
    return 0;
  };
  lock_.ExecuteLocked(section);
  return next;
}

// Returns true while the slot stays in use: on requeue, which leaves runnable_ unchanged, or while
// more schedulables are runnable than slots are in use. Otherwise it gives the slot back and
// returns false.
bool OrderedScheduler::StopRunning(Slot slot, Schedulable* schedulable,
                                   bool requeue) {
  auto section = [&]() -> long {
    if (requeue) {
      Append(schedulable);
      return 1;
    }
    if (runnable_-- > slots_in_use_) return 1;
    GiveBack(slot);
    return 0;
  };
  return lock_.ExecuteLocked(section) != 0;
}

OrderedScheduler* NewRootFIFOScheduler(base::scheduling::Domain* domain) {
  return new OrderedScheduler(domain, Ordering::kFirstInFirstOut);
}

OrderedScheduler* NewChildLIFOScheduler(base::scheduling::Scheduler* parent,
                                        int num_slots) {
  return new OrderedScheduler(parent, num_slots, Ordering::kLastInFirstOut);
}

}  // namespace thread
