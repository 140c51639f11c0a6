/*
 * Fires a callback when a watched span outlives its deadline, from one thread that the first Watch
 * starts. Watch arms a deadline and callback. Run sleeps on the clock until the deadline passes or
 * Stop leaves kWaiting, then fires kTimeout. Stop fires kLateCompletion itself when called at or
 * past the deadline.
 */
#include "mobile_acceleration/support_library/watchdog.h"

#include <pthread.h>

#include <utility>

#include "compat/log/check.h"

namespace acceleration {

Thread::~Thread() { Join(); }

void Thread::Start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "hang_watchdog");
    Run();
  });
  started_ = true;
}

void Thread::Join() {
  if (started_ && thread_.joinable()) thread_.join();
  started_ = false;
}

Watchdog::~Watchdog() {
  {
    absl::MutexLock lock(&mutex_);
    state_ = kShuttingDown;
    // Await releases the lock while it waits. kShuttingDown satisfies NotIdle, so Run leaves its
    // loop and clears running_.
    mutex_.Await(absl::Condition(this, &Watchdog::NotRunning));
  }
  Join();
}

void Watchdog::Watch(absl::Duration timeout, Callback callback) {
  absl::MutexLock lock(&mutex_);
  CHECK(state_ == kIdle) << "one watch at a time per watchdog";
  callback_ = std::move(callback);
  deadline_ = clock_->TimeNow() + timeout;
  if (!running_) {
    running_ = true;
    Start();
  }
  state_ = kWaiting;
}

void Watchdog::Stop() {
  absl::MutexLock lock(&mutex_);
  if (state_ == kWaiting) state_ = kIdle;
  if (clock_->TimeNow() >= deadline_) callback_(CallbackState::kLateCompletion);
  callback_ = [](CallbackState) {};
}

void Watchdog::Run() {
  absl::MutexLock lock(&mutex_);
  while (true) {
    mutex_.Await(absl::Condition(this, &Watchdog::NotIdle));
    if (state_ == kShuttingDown) break;
    // Re-read the deadline on every wake-up: a Stop and a new Watch may both
    // have happened while this thread waited for the lock.
    while (state_ == kWaiting && clock_->TimeNow() < deadline_) {
      clock_->AwaitWithDeadline(&mutex_,
                                absl::Condition(this, &Watchdog::NotWaiting),
                                deadline_);
    }
    if (state_ == kWaiting) {
      callback_(CallbackState::kTimeout);
      // With the no-op in place, a later Stop past the deadline calls nothing, so one watch gets
      // kTimeout or kLateCompletion but not both.
      callback_ = [](CallbackState) {};
      state_ = kIdle;
    }
  }
  running_ = false;
}

std::unique_ptr<WatchdogInterface> CreateWatchdog(util::Clock* clock) {
  return std::make_unique<Watchdog>(clock);
}

}  // namespace acceleration
