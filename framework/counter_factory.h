#ifndef FRAMEWORK_COUNTER_FACTORY_H_
#define FRAMEWORK_COUNTER_FACTORY_H_

#include <map>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "framework/counter.h"

namespace orvanta {

// Owns counters by name. Thread-safe.
class CounterSet {
 public:
  CounterSet() = default;
  CounterSet(const CounterSet&) = delete;
  CounterSet& operator=(const CounterSet&) = delete;
  ~CounterSet();

  // The counter named `name`, made by `make` when there is none yet.
  template <typename MakeCounter>
  Counter* Emplace(const std::string& name, MakeCounter make)
      ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    std::unique_ptr<Counter>& counter = counters_[name];
    if (counter == nullptr) counter = make();
    return counter.get();
  }
  // Null when there is no counter of that name.
  Counter* Get(const std::string& name) ABSL_LOCKS_EXCLUDED(mu_);

  // Destroys every counter; pointers handed out before become invalid.
  void PublishCounters() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  absl::Mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>> counters_
      ABSL_GUARDED_BY(mu_);
};

// Hands out counters that live as long as the factory.
class CounterFactory {
 public:
  CounterFactory() = default;
  CounterFactory(const CounterFactory&) = delete;
  CounterFactory& operator=(const CounterFactory&) = delete;
  virtual ~CounterFactory() = default;

  virtual Counter* GetCounter(const std::string& name) = 0;

 protected:
  CounterSet* GetCounterSet() { return &counter_set_; }

 private:
  CounterSet counter_set_;
};

// Counters that only count in memory. Thread-safe.
class BasicCounterFactory : public CounterFactory {
 public:
  Counter* GetCounter(const std::string& name) override;
};

}  // namespace orvanta

#endif  // FRAMEWORK_COUNTER_FACTORY_H_
