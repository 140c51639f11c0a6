#include "framework/message_holder_registry.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"

namespace orvanta::packet_internal {
namespace {

struct Registry {
  absl::Mutex mutex;
  absl::flat_hash_map<std::string, MessageHolderRegistry::Factory> factories
      ABSL_GUARDED_BY(mutex);
};

// Never destroyed: registrations run from static initialisers in any order.
Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

void MessageHolderRegistry::Register(const std::string& type_name,
                                     Factory factory) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mutex);
  registry.factories.insert_or_assign(type_name, std::move(factory));
}

std::unique_ptr<HolderBase> MessageHolderRegistry::CreateByName(
    absl::string_view type_name) {
  Factory factory;
  {
    Registry& registry = GetRegistry();
    absl::MutexLock lock(&registry.mutex);
    auto it = registry.factories.find(type_name);
    if (it == registry.factories.end()) return nullptr;
    factory = it->second;
  }
  return factory();
}

}  // namespace orvanta::packet_internal
