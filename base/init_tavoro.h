#ifndef BASE_INIT_TAVORO_H_
#define BASE_INIT_TAVORO_H_

// Registration half of process initialisation: module initialisers register
// at load with their dependencies. This library has no runner, so they never
// run and initialisation never finishes.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "absl/base/thread_annotations.h"

class TavoroInitializer {
 public:
  using VoidFunction = void (*)();

  struct Dependency {
    Dependency(const char* n, TavoroInitializer* i) : name(n), initializer(i) {}
    const char* const name;
    TavoroInitializer* const initializer;
  };

  // Records that `dependency` must run before `name`.
  class DependencyRegisterer {
   public:
    DependencyRegisterer(const char* type, const char* name,
                         TavoroInitializer* initializer,
                         const Dependency& dependency);
  };

  // `type` and `name` must be literals: they are not copied. A second object
  // under the same type and name is fatal at load.
  TavoroInitializer(const char* type, const char* name, VoidFunction function);
  TavoroInitializer(const TavoroInitializer&) = delete;
  TavoroInitializer& operator=(const TavoroInitializer&) = delete;

  struct InitializerData {
    TavoroInitializer* initializer_obj = nullptr;
    std::set<std::string> dependencies;
    bool initializer_obj_constructed = false;
  };
  struct TypeData {
    std::map<std::string, InitializerData> initializers;
    bool executed = false;

    InitializerData* GetInitializerData(const char* name,
                                        TavoroInitializer* init);
  };

  // The type data for `type`, created when absent. Caller holds the
  // registry lock.
  static TypeData* InitializerTypeData(const char* type);

  // Snapshot of the registry for one type (for inspection).
  static std::map<std::string, std::set<std::string>> DependenciesOf(
      const char* type);
  static bool IsRegistered(const char* type, const char* name);
  // The registered function of `name`, or null; for tests, as nothing in
  // this library runs initialisers.
  static VoidFunction FunctionOf(const char* type, const char* name);

  const char* type() const { return type_; }
  const char* name() const { return name_; }

 private:
  const char* const type_;
  const char* const name_;
  const VoidFunction function_;
  bool done_ = false;
};

// Levels of CheckInitTavoroIsDone() (old-style flags): 0 ignore, 1 info,
// 2 error, 3 the most severe (error here); -1 takes the allow-list entry's.
extern std::int32_t FLAGS_temp_bad_calls_before_init_tavoro_returns_action;
extern std::int32_t
    FLAGS_temp_grandfathered_bad_calls_before_init_tavoro_returns_action;

// Replaces `*modules` with the names of the initialisers now running.
void TavoroInitializerGetModuleRunning(std::set<std::string>* modules);

// Reports `what` being done before initialisation has finished, at the level
// the two `temp_*bad_calls_before_init_tavoro_returns_action` flags choose.
// Never fatal here: this library never runs initialisation, so every check
// would fail, and ending the host for it is not ours to do.
void CheckInitTavoroIsDone(const char* what);

#define REGISTER_MODULE_INITIALIZER(name, body)                    \
  namespace {                                                      \
  void tavoro_init_module_##name() { body; }                      \
  TavoroInitializer tavoro_initializer_module_##name(              \
      "module", #name, tavoro_init_module_##name);                 \
  }

#define REGISTER_MODULE_INITIALIZER_DEPENDENCY(name, dependency)        \
  namespace {                                                           \
  TavoroInitializer::DependencyRegisterer tavoro_dependency_##name##_##dependency( \
      "module", #name, &tavoro_initializer_module_##name,               \
      TavoroInitializer::Dependency(#dependency,                        \
                                    &tavoro_initializer_module_##dependency)); \
  }

#endif  // BASE_INIT_TAVORO_H_
