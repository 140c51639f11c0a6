/*
 * Keeps one process-wide table from plug-in name to creator function, guarded by a mutex. Register
 * adds an entry or replaces it, and CreateByName looks an entry up and then calls it.
 */
#include "compat/tflite/delegate_registry.h"

#include <map>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace tflite {
namespace delegates {
namespace {

struct Creators {
  absl::Mutex mutex;
  std::map<std::string, DelegatePluginRegistry::CreatorFunction> by_name
      ABSL_GUARDED_BY(mutex);
};

Creators& GetCreators() {
  // Allocated on first use and never freed, so the table exists when registration objects in other
  // files are built during static initialization, and it is never destroyed at exit.
  static auto* creators = new Creators();
  return *creators;
}

}  // namespace

std::unique_ptr<DelegatePluginInterface> DelegatePluginRegistry::CreateByName(
    const std::string& name, const ::tflite::TFLiteSettings& settings) {
  CreatorFunction creator;
  {
    Creators& creators = GetCreators();
    absl::MutexLock lock(&creators.mutex);
    auto it = creators.by_name.find(name);
    if (it == creators.by_name.end()) return nullptr;
    // The creator is copied under the lock and called after the lock is released, so a creator may
    // itself register or create plug-ins without deadlocking.
    creator = it->second;
  }
  return creator(settings);
}

DelegatePluginRegistry::Register::Register(const std::string& name,
                                           CreatorFunction creator_function) {
  Creators& creators = GetCreators();
  absl::MutexLock lock(&creators.mutex);
  // A second registration under the same name replaces the earlier creator.
  creators.by_name[name] = std::move(creator_function);
}

}  // namespace delegates
}  // namespace tflite
