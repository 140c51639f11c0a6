#ifndef UTIL_REGISTRATION_STATIC_MAP_H_
#define UTIL_REGISTRATION_STATIC_MAP_H_

#include <map>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace util_registration {

// A process-wide map from Key to Value, one per instantiation (Tag tells
// apart maps of the same key and value types). Entries are added at load by
// static Registrars and are never removed, so pointers returned by GetValue
// stay valid for the life of the process.
template <typename Tag, typename Key, typename Value>
class StaticMap {
 public:
  // Registers `value` under `key` (replacing an earlier value) when
  // constructed; for namespace-scope statics.
  class Registrar {
   public:
    Registrar(Key key, Value value) {
      GetSingleton()->Register(std::move(key), std::move(value));
    }
  };

  // Registers the value GetValue gives for absent keys.
  class DefaultRegistrar {
   public:
    explicit DefaultRegistrar(Value value) {
      GetSingleton()->RegisterDefault(std::move(value));
    }
  };

  StaticMap(const StaticMap&) = delete;
  StaticMap& operator=(const StaticMap&) = delete;

  // Created empty on first use; never destroyed.
  static StaticMap* GetSingleton() {
    static StaticMap* const map = new StaticMap;
    return map;
  }

  // The value under `key`, else the default value, else null.
  const Value* GetValue(const Key& key) const ABSL_LOCKS_EXCLUDED(mutex_) {
    absl::MutexLock lock(&mutex_);
    auto it = values_.find(key);
    if (it != values_.end()) return &it->second;
    return default_value_.has_value() ? &*default_value_ : nullptr;
  }

  void Register(Key key, Value value) ABSL_LOCKS_EXCLUDED(mutex_) {
    absl::MutexLock lock(&mutex_);
    values_.insert_or_assign(std::move(key), std::move(value));
  }

  void RegisterDefault(Value value) ABSL_LOCKS_EXCLUDED(mutex_) {
    absl::MutexLock lock(&mutex_);
    default_value_.emplace(std::move(value));
  }

 private:
  StaticMap() = default;

  mutable absl::Mutex mutex_;
  // A node-based map: values keep their address when others are added.
  std::map<Key, Value> values_ ABSL_GUARDED_BY(mutex_);
  // Set once at most, before lookups that rely on it.
  std::optional<Value> default_value_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace util_registration

#endif  // UTIL_REGISTRATION_STATIC_MAP_H_
