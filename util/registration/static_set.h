#ifndef UTIL_REGISTRATION_STATIC_SET_H_
#define UTIL_REGISTRATION_STATIC_SET_H_

#include <set>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"

namespace util_registration {

// A process-wide ordered set of values, one per instantiation (Tag tells
// apart sets of the same value type). Members are usually added at load by
// static Registrars. Thread-safe.
template <typename Tag, typename Value>
class StaticSet {
 public:
  // Inserts `value` while it lives; for namespace-scope statics.
  class Registrar {
   public:
    explicit Registrar(Value value) : value_(std::move(value)) {
      GetSingleton()->Insert(value_);
    }
    ~Registrar() { GetSingleton()->Erase(value_); }
    Registrar(const Registrar&) = delete;
    Registrar& operator=(const Registrar&) = delete;

   private:
    Value value_;
  };

  StaticSet(const StaticSet&) = delete;
  StaticSet& operator=(const StaticSet&) = delete;

  // Created empty on first use; never destroyed.
  static StaticSet* GetSingleton() {
    static StaticSet* const set = new StaticSet;
    return set;
  }

  // Whether `value` was not a member yet.
  bool Insert(Value value) ABSL_LOCKS_EXCLUDED(mutex_) {
    absl::MutexLock lock(&mutex_);
    return values_.insert(std::move(value)).second;
  }

  // Whether `value` was a member.
  bool Erase(const Value& value) ABSL_LOCKS_EXCLUDED(mutex_) {
    absl::MutexLock lock(&mutex_);
    return values_.erase(value) > 0;
  }

  // Replaces the contents of `keys` with the members, in set order.
  void GetKeys(std::vector<Value>* keys) const ABSL_LOCKS_EXCLUDED(mutex_) {
    CHECK(keys != nullptr) << "keys";
    keys->clear();
    absl::MutexLock lock(&mutex_);
    keys->assign(values_.begin(), values_.end());
  }

 private:
  StaticSet() = default;

  mutable absl::Mutex mutex_;
  std::set<Value> values_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace util_registration

#endif  // UTIL_REGISTRATION_STATIC_SET_H_
