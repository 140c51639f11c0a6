#ifndef UTIL_REGISTRATION_REGISTERER_H_
#define UTIL_REGISTRATION_REGISTERER_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "util/registration/lock_free_hash_table.h"

namespace util_registration {
namespace internal {

// Untyped store of objects registered by name at load. Lookups take no lock
// and may run on any thread, also while another thread inserts.
class alignas(64) Registry {
 public:
  struct ObjectAndMetadata {
    void* object;          // Owned by the typed front; never freed.
    std::string filename;  // Cleaned path of the registering source file.
    bool used = false;     // Set whenever an object is created from it.
  };

  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // True when a new entry was made. False when `name` is already registered
  // from the same file (after path cleaning); the caller keeps `object`.
  // A name registered from two different files is a fatal error: two
  // libraries claim it and either choice would be wrong.
  bool Insert(absl::string_view name, void* object, absl::string_view filename);

  // The entry for `name`; a name that is not registered is fatal. Callers
  // that must not die check Contains() first.
  ObjectAndMetadata* Lookup(absl::string_view name) const;
  bool Contains(absl::string_view name) const;

  std::size_t bucket_count() const { return objects_.bucket_count(); }

 private:
  LockFreeHashTable<ObjectAndMetadata> objects_;
};

// The process-wide registry for objects of type T; never destroyed.
template <typename T>
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// For static initialisers: registers a heap copy of `object` under `name`
// in the registry of `RegistererT`. Returns a token to initialise a static.
template <typename RegistererT, typename Object>
bool RegisterStatically(absl::string_view name, absl::string_view filename,
                        Object object) {
  auto copy = std::make_unique<Object>(std::move(object));
  if (GetRegistry<RegistererT>().Insert(name, copy.get(), filename)) {
    copy.release();  // Owned by the registry for the life of the process.
  }
  return true;
}

}  // namespace internal

// Registers creators of `Base` implementations by name and creates them.
//
//   static util_registration::FactoryRegisterer<Model> reg(
//       "MobileModel", __FILE__, [] { return std::make_unique<Mobile>(); });
template <typename Base, typename... Args>
class FactoryRegisterer {
 public:
  using Creator = std::function<std::unique_ptr<Base>(Args...)>;

  FactoryRegisterer(absl::string_view name, absl::string_view filename,
                    Creator creator) {
    internal::RegisterStatically<FactoryRegisterer>(name, filename,
                                                    std::move(creator));
  }

  static bool IsRegistered(absl::string_view name) {
    return internal::GetRegistry<FactoryRegisterer>().Contains(name);
  }

  // Fatal for a name that is not registered; check IsRegistered() first
  // where the name comes from outside.
  static std::unique_ptr<Base> CreateByNameOrDie(absl::string_view name,
                                                 Args... args) {
    internal::Registry::ObjectAndMetadata* entry =
        internal::GetRegistry<FactoryRegisterer>().Lookup(name);
    entry->used = true;
    return (*static_cast<Creator*>(entry->object))(std::forward<Args>(args)...);
  }
};

}  // namespace util_registration

#endif  // UTIL_REGISTRATION_REGISTERER_H_
