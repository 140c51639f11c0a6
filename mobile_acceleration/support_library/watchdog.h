#ifndef MOBILE_ACCELERATION_SUPPORT_LIBRARY_WATCHDOG_H_
#define MOBILE_ACCELERATION_SUPPORT_LIBRARY_WATCHDOG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "util/time/clock.h"

namespace acceleration {

// Calls back when a watched stage overruns its deadline.
class WatchdogInterface {
 public:
  enum class CallbackState {
    kTimeout = 0,         // the deadline passed while the watch was active
    kLateCompletion = 1,  // the watch was stopped at or after its deadline
  };
  using Callback = std::function<void(CallbackState)>;

  // One watch at a time per watchdog.
  virtual void Watch(absl::Duration timeout, Callback callback) = 0;
  virtual void Stop() = 0;
  virtual ~WatchdogInterface() = default;
};

// Owns one thread that runs Run(). The owner must Join() before the members
// Run() uses are destroyed.
class Thread {
 public:
  virtual ~Thread();

 protected:
  void Start();
  void Join();
  virtual void Run() = 0;

 private:
  std::thread thread_;
  bool started_ = false;
};

// A watchdog with one thread of its own, started by the first Watch and kept
// until destruction. All state is guarded by `mutex_`; callbacks run with it
// held (on the watchdog thread for a timeout, on the caller's for a late
// completion), so that Stop returns only after a running callback is done
// with whatever the caller is about to release.
class Watchdog : public WatchdogInterface, public Thread {
 public:
  explicit Watchdog(util::Clock* clock) : clock_(clock) {}
  ~Watchdog() override;

  void Watch(absl::Duration timeout, Callback callback) override;
  void Stop() override;

 private:
  enum State : int32_t { kIdle = 0, kWaiting = 1, kShuttingDown = 2 };

  void Run() override;
  bool NotIdle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return state_ != kIdle;
  }
  bool NotWaiting() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return state_ != kWaiting;
  }
  bool NotRunning() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return !running_;
  }

  util::Clock* const clock_;  // not owned
  absl::Mutex mutex_;
  Callback callback_ ABSL_GUARDED_BY(mutex_) = [](CallbackState) {};
  State state_ ABSL_GUARDED_BY(mutex_) = kIdle;
  bool running_ ABSL_GUARDED_BY(mutex_) = false;
  absl::Time deadline_ ABSL_GUARDED_BY(mutex_);
};

// A watchdog on `clock` (not owned), idle, its thread not yet started.
std::unique_ptr<WatchdogInterface> CreateWatchdog(util::Clock* clock);

// Watches from construction to destruction.
class ScopedWatchdog {
 public:
  // `watchdog` is not owned and must outlive this object.
  ScopedWatchdog(WatchdogInterface* watchdog, absl::Duration timeout,
                 WatchdogInterface::Callback callback)
      : watchdog_(watchdog) {
    watchdog_->Watch(timeout, std::move(callback));
  }
  ScopedWatchdog(const ScopedWatchdog&) = delete;
  ScopedWatchdog& operator=(const ScopedWatchdog&) = delete;
  ~ScopedWatchdog() { watchdog_->Stop(); }

 private:
  WatchdogInterface* const watchdog_;
};

}  // namespace acceleration

#endif  // MOBILE_ACCELERATION_SUPPORT_LIBRARY_WATCHDOG_H_
