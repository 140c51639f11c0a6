#include "framework/deps/monotonic_clock.h"

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"

namespace orvanta {
namespace {

// Shared by every clock made over it; all of them serialise on `lock`.
struct State {
  explicit State(Clock* clock) : raw_clock(clock) {}
  Clock* const raw_clock;
  absl::Mutex lock;
  // The largest time any clock of this state has returned.
  absl::Time max_time ABSL_GUARDED_BY(lock) = absl::UnixEpoch();
};

class MonotonicClockImpl : public MonotonicClock {
 public:
  MonotonicClockImpl(State* state, bool state_owned)
      : state_(state), state_owned_(state_owned) {}
  ~MonotonicClockImpl() override {
    if (state_owned_) delete state_;
  }

  absl::Time TimeNow() override {
    absl::MutexLock lock(&state_->lock);
    CHECK(last_raw_time_ <= state_->max_time)
        << "non-monotonic behavior: last_raw_time_=" << last_raw_time_
        << ", max_time=" << state_->max_time;
    const absl::Time raw_time = state_->raw_clock->TimeNow();
    if (raw_time >= state_->max_time) {
      state_->max_time = raw_time;
      last_raw_time_ = raw_time;
      return raw_time;
    }
    // Either another clock of the state got ahead, or the raw clock went
    // back since this clock last read it: only the latter is a correction.
    if (raw_time < last_raw_time_) {
      ++correction_count_;
      const absl::Duration delta = state_->max_time - raw_time;
      CHECK(absl::ZeroDuration() < delta);
      if (delta > max_correction_) max_correction_ = delta;
    }
    last_raw_time_ = raw_time;
    return state_->max_time;
  }

  void Sleep(absl::Duration d) override { SleepUntil(TimeNow() + d); }

  // Never holds the state lock while sleeping.
  void SleepUntil(absl::Time wakeup_time) override {
    while (TimeNow() < wakeup_time) {
      state_->raw_clock->SleepUntil(wakeup_time);
    }
  }

  void GetCorrectionMetrics(int* correction_count,
                            double* max_correction) override {
    absl::MutexLock lock(&state_->lock);
    if (correction_count != nullptr) *correction_count = correction_count_;
    if (max_correction != nullptr) {
      *max_correction = absl::FDivDuration(max_correction_, absl::Seconds(1));
    }
  }

  void ResetCorrectionMetrics() override {
    absl::MutexLock lock(&state_->lock);
    correction_count_ = 0;
    max_correction_ = absl::ZeroDuration();
  }

 private:
  State* const state_;
  const bool state_owned_;
  // Per clock, but guarded by the shared state's lock.
  absl::Time last_raw_time_ = absl::UnixEpoch();
  int correction_count_ = 0;
  absl::Duration max_correction_ = absl::ZeroDuration();
};

State* GlobalSyncState() {
  static State* state = new State(Clock::RealClock());
  return state;
}

}  // namespace

std::unique_ptr<MonotonicClock>
MonotonicClock::CreateSynchronizedMonotonicClock() {
  return std::make_unique<MonotonicClockImpl>(GlobalSyncState(),
                                              /*state_owned=*/false);
}

std::unique_ptr<MonotonicClock> MonotonicClock::CreateMonotonicClock(
    Clock* raw_clock) {
  return std::make_unique<MonotonicClockImpl>(new State(raw_clock),
                                              /*state_owned=*/true);
}

}  // namespace orvanta
