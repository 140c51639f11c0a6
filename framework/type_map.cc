/*
 * Keeps the process-wide registry of payload types in two maps, one keyed by the type id's hash
 * value and one by the registered type string, and each registration goes into both. A repeated
 * registration must agree on id and name. It may add the pair of serialization functions once, is
 * ignored when it brings neither, and stops the process when it brings only one of them. Lookups
 * by id return the registered string, with the demangled C++ name as the fallback.
 */
#include "framework/type_map.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "compat/log/log.h"

namespace orvanta {
namespace type_map_internal {
namespace {

// The place is the "file:line" of the registration and is kept only for conflict messages.
struct Entry {
  std::string place;
  KavemiTypeData data;
};

// One registry map, created on first use and never destroyed. Lookups take
// the reader lock: registrations normally happen at load, but a lock keeps
// a late registration from racing with a lookup.
template <typename Key>
class StaticMap {
 public:
  static StaticMap& Get() {
    // The map is heap-allocated and never deleted, so it stays usable during static destruction;
    // the function-local static is initialized only once, even with concurrent first callers.
    static StaticMap* map = new StaticMap;
    return *map;
  }

  void Insert(const Key& key, const std::string& place,
              const KavemiTypeData& value) {
    absl::MutexLock lock(&mu_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(key, Entry{place, value});
      return;
    }
    Entry& existing = it->second;
    const KavemiTypeData& existing_data = existing.data;
    // The same key with a different id or name is fatal; for example, one name registered for two
    // C++ types reaches here through NameMap with different type ids.
    CHECK(existing_data.type_id == value.type_id)
        << "Found inconsistent type ids (" << existing_data.type_id.hash_value()
        << " vs " << value.type_id.hash_value()
        << ") during kavemi type registration. Previous definition at "
        << existing.place << " and current definition at " << place;
    CHECK(existing_data.type_string == value.type_string)
        << "Found inconsistent type strings (" << existing_data.type_string
        << " vs " << value.type_string
        << ") during kavemi type registration. Previous registration at "
        << existing.place << " and current registration at " << place;
    const bool new_serialize = static_cast<bool>(value.serialize_fn);
    const bool new_deserialize = static_cast<bool>(value.deserialize_fn);
    // Both functions are accepted only when the stored entry has neither; the new entry then
    // replaces it and a warning is logged.
    if (new_serialize && new_deserialize) {
      CHECK(!existing_data.serialize_fn && !existing_data.deserialize_fn)
          << "Attempting to redefine serialization functions of type "
          << value.type_string << ", that have been defined at "
          << existing.place << ", at " << place;
      LOG(WARNING) << "Redo kavemi type registration of type "
                   << value.type_string << " with serialization function at "
                   << place << ". It was registered at " << existing.place;
      // The place is replaced as well, so later conflict messages name the registration that
      // supplied the functions.
      existing = Entry{place, value};
    } else if (!new_serialize && !new_deserialize) {
      // With no functions, the stored entry is kept exactly as it is.
      LOG(WARNING) << "Ignore kavemi type registration of type "
                   << value.type_string << " at " << place
                   << ", since type has been registered with serialization "
                      "functions at "
                   << existing.place;
    } else {
      // Exactly one function of the pair is fatal, whatever the stored entry holds.
      LOG(FATAL) << "Invalid kavemi type registration at " << place
                 << ". Serialization functions should be provided at the "
                    "same time.";
    }
  }

  // The registered name, copied under the lock.
  std::optional<std::string> FindTypeString(const Key& key) const {
    absl::ReaderMutexLock lock(&mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // The string is returned by value, so it stays valid after the lock is released and even if a
    // later registration replaces the entry.
    return it->second.data.type_string;
  }

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<Key, Entry> map_ ABSL_GUARDED_BY(mu_);
};

using IdMap = StaticMap<uint64_t>;
using NameMap = StaticMap<std::string>;

}  // namespace

void RegisterType(const std::string& place, const KavemiTypeData& data) {
  // NameMap's id check catches two types under one name, and IdMap's name check catches one type
  // under two names.
  IdMap::Get().Insert(data.type_id.hash_value(), place, data);
  NameMap::Get().Insert(data.type_string, place, data);
}

}  // namespace type_map_internal

std::optional<std::string> KavemiTypeStringFromTypeId(TypeId type_id) {
  return type_map_internal::IdMap::Get().FindTypeString(type_id.hash_value());
}

std::string KavemiTypeStringOrDemangled(TypeId type_id) {
  std::optional<std::string> name = KavemiTypeStringFromTypeId(type_id);
  // An unregistered type falls back to TypeId::name(), which is the demangled name or, if
  // demangling fails, the mangled one.
  return name.has_value() ? *std::move(name) : type_id.name();
}

}  // namespace orvanta
