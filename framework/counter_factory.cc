/*
 * Implements named counters. BasicCounter keeps an int64 behind a reader/writer mutex. CounterSet
 * maps names to the counters it owns under its own lock. BasicCounterFactory fills its set lazily
 * through Emplace, so asking twice for one name returns the same counter.
 */
#include "framework/counter_factory.h"

#include <utility>

namespace orvanta {
namespace {

class BasicCounter : public Counter {
 public:
  void Increment() override ABSL_LOCKS_EXCLUDED(mu_) {
    absl::WriterMutexLock lock(&mu_);
    ++value_;
  }
  void IncrementBy(int amount) override ABSL_LOCKS_EXCLUDED(mu_) {
    absl::WriterMutexLock lock(&mu_);
    value_ += amount;
  }
  int64_t Get() override ABSL_LOCKS_EXCLUDED(mu_) {
    absl::ReaderMutexLock lock(&mu_);
    return value_;
  }

 private:
  absl::Mutex mu_;
  int64_t value_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

CounterSet::~CounterSet() { PublishCounters(); }

Counter* CounterSet::Get(const std::string& name) {
  absl::MutexLock lock(&mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second.get();
}

void CounterSet::PublishCounters() {
  std::map<std::string, std::unique_ptr<Counter>> counters;
  {
    absl::MutexLock lock(&mu_);
    // Moving and then clearing leaves counters_ empty, whatever state the move left it in; the
    // taken counters are destroyed when the local map goes out of scope, after the lock is
    // released.
    counters = std::move(counters_);
    counters_.clear();
  }
  // Destroyed outside the lock.
}

Counter* BasicCounterFactory::GetCounter(const std::string& name) {
  return GetCounterSet()->Emplace(
      name, [] { return std::make_unique<BasicCounter>(); });
}

}  // namespace orvanta
