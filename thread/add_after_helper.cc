/*
 * Keeps each delayed submission as a CancellableClosure in pending_, keyed by a rising sequence
 * number, until the executor's timer or a shutdown runs it. Running the wrapper calls
 * CompleteAndRemoveFromMap, which passes the callable to add_ and then drops the map's entry and
 * its reference; the timer's own Run drops the second reference. Shutdown swaps pending_ out under
 * mu_, so a hand-over racing with it finds no entry, and then runs or waits for each wrapper
 * itself.
 */
#include "thread/add_after_helper.h"

#include <memory>
#include <utility>

#include "compat/log/log.h"
#include "thread/timed_call_executor.h"

namespace thread {

using util::callback::CancellableClosure;

AddAfterHelper::AddAfterHelper(Executor* executor, AddFunction add)
    : executor_(executor != nullptr ? executor : SingletonTimedCallExecutor()),
      add_(std::move(add)) {}

AddAfterHelper::~AddAfterHelper() {
  // Everything pending is handed over before the check, so anything still in the map arrived after
  // shut_down_ was set.
  ShutdownAndRunPendingImmediately();
  absl::MutexLock lock(&mu_);
  if (!pending_.empty()) {
    LOG(ERROR) << "(tolvenk) Something got through"
               << " AddAfterHelper::ScheduleAddAfter()"
               << " after executor shut down.";
  }
}

CancellableClosure* AddAfterHelper::AddTaskForCompletion(
    absl::AnyInvocable<void() &&> fn) {
  bool reused = false;
  CancellableClosure* wrapper;
  {
    absl::MutexLock lock(&mu_);
    if (shut_down_) {
      // The owner is gone or going; the work cannot run anywhere.
      LOG(WARNING) << "Dropping a delayed submission made after shutdown";
      return nullptr;
    }
    const int64_t sequence = ++next_sequence_;
    Closure* closure = util::functional::ToCallback(
        [this, sequence, fn = std::move(fn)]() mutable {
          CompleteAndRemoveFromMap(sequence, std::move(fn));
        });
    wrapper = CancellableClosure::New(closure);
    // emplace returns false when the sequence is already a key, and the new wrapper is then left
    // out of the map.
    reused = !pending_.emplace(sequence, wrapper).second;
  }
  if (reused) {
    LOG(ERROR) << "(tolvenk) Sequence number re-used. AddAfterHelper may"
               << " crash if it's deleted too soon after this.";
  }
  return wrapper;
}

void AddAfterHelper::CompleteAndRemoveFromMap(
    int64_t sequence, absl::AnyInvocable<void() &&> fn) {
  // add_ runs without mu_ held, so it can schedule again without deadlocking on the mutex.
  add_(std::move(fn));
  CancellableClosure* wrapper = nullptr;
  {
    absl::MutexLock lock(&mu_);
    auto it = pending_.find(sequence);
    // A miss means shutdown already took the entry and will drop the map's reference itself.
    if (it != pending_.end()) {
      wrapper = it->second;
      pending_.erase(it);
    }
  }
  // The map's reference; the running party still holds its own.
  if (wrapper != nullptr) wrapper->Unref();
}

void AddAfterHelper::ScheduleAddAfter(absl::Duration delay, Closure* closure) {
  absl::AnyInvocable<void() &&> fn;
  if (closure->IsRepeatable()) {
    fn = [closure] { closure->Run(); };
  } else {
    // The unique_ptr deletes the closure if the callable is destroyed without running. The pointer
    // is released before Run because Run deletes the closure.
    fn = [owned = std::unique_ptr<Closure>(closure)]() mutable {
      owned.release()->Run();
    };
  }
  CancellableClosure* wrapper = AddTaskForCompletion(std::move(fn));
  if (wrapper == nullptr) return;
  executor_->ScheduleAfterForMigration(delay, [wrapper] { wrapper->Run(); });
}

void AddAfterHelper::ScheduleAddAfterAt(absl::Time time,
                                        absl::AnyInvocable<void() &&> fn) {
  CancellableClosure* wrapper = AddTaskForCompletion(std::move(fn));
  if (wrapper == nullptr) return;
  executor_->ScheduleAt(time, [wrapper] { wrapper->Run(); });
}

void AddAfterHelper::ShutdownAndRunPendingImmediately() {
  absl::flat_hash_map<int64_t, CancellableClosure*> pending;
  {
    absl::MutexLock lock(&mu_);
    shut_down_ = true;
    pending.swap(pending_);
  }
  for (auto& [sequence, wrapper] : pending) {
    // Runs the hand-over here if the timer has not started it; otherwise waits until it is done.
    wrapper->WaitUntil(CancellableClosure::kForever,
                       CancellableClosure::kRunInCaller);
    wrapper->Unref();
  }
}

}  // namespace thread
