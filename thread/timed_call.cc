/*
 * Runs TimedCall functions on one lazily started thread, in deadline order. TimedCall::Set disarms
 * the call through TimerState::Remove, swaps in the new function and, for a positive deadline,
 * pushes the call onto a binary min-heap keyed by deadline_; if it becomes the top, the thread is
 * woken. Loop sleeps until the top deadline and takes that call off the heap. It runs the function
 * with mu released, then marks the call as ran unless it was re-armed or destroyed. deadline_ptr
 * names the call in progress. Remove and the destructor wait on client until it moves on, except
 * on the timer thread itself, where waiting would never end.
 */
#include "thread/timed_call.h"

#include <pthread.h>

#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/walltime.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "thread/options.h"
#include "thread/thread.h"

// The process-wide timer: a heap of armed calls, earliest deadline on top,
// and the thread that runs them. Created on first use, never destroyed.
struct TimerState {
  static TimerState& Get() {
    // Heap-allocated and never deleted, so the state stays valid for the whole process.
    static auto* state = new TimerState();
    return *state;
  }

  // Starts the timer thread unless running; a failed start is retried at the
  // next Set, and armed calls wait for it.
  void EnsureThread() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (thread_started) return;
    thread::Options options;
    // Every timed function runs on this 64 KiB stack, so each one must fit in it.
    options.set_stack_size(65536);
    auto* timer = new ClosureThread(options, "timedcall", [this] { Loop(); });
    absl::Status status = timer->Start();
    if (!status.ok()) {
      LOG(ERROR) << "Timed calls wait for the timer thread: " << status;
      delete timer;
      return;
    }
    timer_thread = timer;  // runs until the process ends
    thread_started = true;
  }

  // Disarms `call`, waiting for its run in progress unless told not to.
  void Remove(TimedCall* call, int flags) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    // A negative deadline means Stop or ran: the call is neither on the heap nor running, so there
    // is nothing to undo.
    if (call->deadline_ < 0) return;
    if (thread_started) {
      // Loop records the thread id only after it takes mu; until then the pthread_equal test below
      // would read an unset id.
      mu.Await(absl::Condition(&got_thread_id));
      // On the timer thread the running call may be the one executing this code, so waiting for
      // deadline_ptr to move on would never end.
      if (!pthread_equal(pthread_self(), timer_thread_id) &&
          (flags & TimedCall::kDontWait) == 0) {
        while (deadline_ptr == call) client.Wait(&mu);
      }
    }
    // A deadline of 0 means the call is running and already off the heap; it keeps 0, and Loop
    // settles it after the run.
    if (call->deadline_ > 0) {
      HeapRemove(call);
      call->deadline_ = TimedCall::Stop;
      call->armed_ = false;
    }
  }

  void Loop() {
    absl::MutexLock lock(&mu);
    timer_thread_id = pthread_self();
    got_thread_id = true;
    client.SignalAll();
    while (true) {
      if (heap.empty()) {
        // With an empty heap, sleeps until a push signals inserted; the timeout only bounds the
        // sleep, and the loop rechecks.
        inserted.WaitWithTimeout(&mu, absl::Seconds(10));
        continue;
      }
      TimedCall* top = heap[0];
      const absl::Time due = base::FromWallTime(top->deadline_);
      if (absl::Now() < due) {
        // Wakes at the deadline, or earlier when a push puts a sooner call on top; either way the
        // top is read again.
        inserted.WaitWithDeadline(&mu, due);
        continue;
      }
      deadline_ptr = top;
      // Zero marks the call as running: Remove treats it as off the heap, and after the run a
      // nonzero value tells Loop the function re-armed the call.
      top->deadline_ = 0;
      // The function is moved out, so Set may install a new one, or the destructor free the call,
      // while this one runs.
      absl::AnyInvocable<void() &&> fn = std::move(top->fn_);
      top->fn_ = nullptr;
      HeapRemove(top);
      mu.Unlock();
      if (fn) std::move(fn)();
      // Destroyed before relocking, so captured objects whose destructors use the timer do not
      // block on mu.
      fn = nullptr;
      mu.Lock();
      // Neither re-armed nor destroyed during its run.
      if (deadline_ptr != nullptr && deadline_ptr->deadline_ == 0) {
        deadline_ptr->deadline_ = -1;
        deadline_ptr->armed_ = false;
      }
      deadline_ptr = nullptr;
      // Wakes Remove callers that wait for this run to end.
      client.SignalAll();
    }
  }

  // Heap of calls; each call stores its own index.
  void HeapPush(TimedCall* call) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    call->heap_index_ = heap.size();
    heap.push_back(call);
    SiftUp(call->heap_index_);
  }
  // Moves the last element into the hole and sifts it whichever way it is out of order. For
  // example, removing 20 from deadlines [10,20,30,40,50] puts 50 at index 1; its parent 10 is
  // smaller, so 50 sifts down past 40, giving [10,40,30,50].
  void HeapRemove(TimedCall* call) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const size_t i = call->heap_index_;
    CHECK(i < heap.size() && heap[i] == call) << "Contains(t)";
    call->heap_index_ = static_cast<size_t>(-1);
    TimedCall* last = heap.back();
    heap.pop_back();
    if (last == call) return;
    heap[i] = last;
    last->heap_index_ = i;
    if (i > 0 && heap[(i - 1) / 2]->deadline_ > last->deadline_) {
      SiftUp(i);
    } else {
      SiftDown(i);
    }
  }
  // Every heap write goes through here, so heap_index_ always equals the call's slot, which
  // HeapRemove relies on.
  void Place(size_t i, TimedCall* call) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    heap[i] = call;
    call->heap_index_ = i;
  }
  void SiftUp(size_t i) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    TimedCall* call = heap[i];
    // With <= a call moves above a parent that has an equal deadline, so equal deadlines are not
    // kept in push order.
    while (i > 0 && call->deadline_ <= heap[(i - 1) / 2]->deadline_) {
      Place(i, heap[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
    Place(i, call);
  }
  void SiftDown(size_t i) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    TimedCall* call = heap[i];
    while (true) {
      size_t child = 2 * i + 1;
      if (child >= heap.size()) break;
      // Picks the child with the earlier deadline, so the one moved up is no later than its
      // sibling.
      if (child + 1 < heap.size() &&
          heap[child]->deadline_ > heap[child + 1]->deadline_) {
        ++child;
      }
      if (heap[child]->deadline_ > call->deadline_) break;
      Place(i, heap[child]);
      i = child;
    }
    Place(i, call);
  }

  absl::Mutex mu;
  std::vector<TimedCall*> heap ABSL_GUARDED_BY(mu);
  absl::CondVar client;    // after each run; when the thread id is recorded
  absl::CondVar inserted;  // a push made a new earliest deadline
  pthread_t timer_thread_id ABSL_GUARDED_BY(mu){};
  bool got_thread_id ABSL_GUARDED_BY(mu) = false;
  bool thread_started ABSL_GUARDED_BY(mu) = false;
  TimedCall* deadline_ptr ABSL_GUARDED_BY(mu) = nullptr;
  ClosureThread* timer_thread ABSL_GUARDED_BY(mu) = nullptr;
};

void TimedCall::Set(double deadline, absl::AnyInvocable<void() &&> fn,
                    int flags) {
  TimerState& timer = TimerState::Get();
  absl::AnyInvocable<void() &&> old;
  {
    absl::MutexLock lock(&timer.mu);
    timer.EnsureThread();
    timer.Remove(this, flags);
    // A non-positive deadline keeps the value Remove left (Stop, -1, or 0 while running), so the
    // call stays unarmed.
    if (deadline > 0) deadline_ = deadline;
    // The previous function is held in old and freed only at the end of Set, after the lock is
    // released.
    old = std::move(fn_);
    fn_ = std::move(fn);
    if (deadline_ > 0) {
      armed_ = true;
      timer.HeapPush(this);
      // Only a new top can be earlier than the deadline Loop sleeps toward, so only then is the
      // thread woken.
      if (heap_index_ == 0) timer.inserted.Signal();
    }
  }
  // `old` may own objects whose destructors use the timer.
}

TimedCall::~TimedCall() {
  TimerState& timer = TimerState::Get();
  absl::AnyInvocable<void() &&> fn;
  {
    absl::MutexLock lock(&timer.mu);
    // armed_ stays true through a run, so a destructor on another thread reaches Remove and waits
    // for the run to end.
    if (armed_) {
      timer.Remove(this, 0);
      // On the timer thread the call is deleting itself from its own function; clearing
      // deadline_ptr stops Loop from writing to the freed call.
      if (timer.deadline_ptr == this) timer.deadline_ptr = nullptr;
    }
    // Moved out so the function is destroyed after the lock is released.
    fn = std::move(fn_);
  }
}

double TimedCall::deadline() const {
  absl::MutexLock lock(&TimerState::Get().mu);
  return deadline_;
}

bool TimedCall::armed() const {
  absl::MutexLock lock(&TimerState::Get().mu);
  return armed_;
}

void TimedCall::RunAt(double deadline, absl::AnyInvocable<void() &&> fn) {
  // Set ignores non-positive deadlines, which would leave the OneShot never run and never freed.
  CHECK(deadline > 0);
  struct OneShot {
    TimedCall call;
    absl::AnyInvocable<void() &&> fn;
  };
  auto* one_shot = new OneShot{{}, std::move(fn)};
  // The OneShot owns both the call and the function and deletes itself after running; that
  // destructor runs on the timer thread, so it does not wait.
  one_shot->call.Set(deadline, [one_shot] {
    std::move(one_shot->fn)();
    delete one_shot;
  });
}
