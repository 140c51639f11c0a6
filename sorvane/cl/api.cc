/*
 * Keeps one process-wide environment factory behind a mutex. NewInferenceEnvironment copies the
 * factory out under the lock and calls it, or reports that OpenCL is unavailable when no factory
 * is set; IsOpenClAvailable reports whether one is set.
 */
#include "sorvane/cl/api.h"

#include <utility>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"

namespace sorvane {
namespace cl {
namespace {

absl::Mutex factory_mutex(absl::kConstInit);

EnvironmentFactory &Factory() ABSL_EXCLUSIVE_LOCKS_REQUIRED(factory_mutex) {
  // Allocated once and never freed, so the factory is still there while other statics are
  // destroyed.
  static auto *factory = new EnvironmentFactory();
  return *factory;
}

}  // namespace

absl::Status NewInferenceEnvironment(
    const InferenceEnvironmentOptions &options,
    std::unique_ptr<InferenceEnvironment> *environment,
    InferenceEnvironmentProperties *properties) {
  EnvironmentFactory factory;
  {
    absl::MutexLock lock(&factory_mutex);
    // Copying the factory, rather than keeping a reference, lets a concurrent
    // SetEnvironmentFactoryForTesting replace it without disturbing this call.
    factory = Factory();
  }
  // Called outside the lock: a factory may create environments itself.
  if (factory) return factory(options, environment, properties);
  if (properties != nullptr) *properties = InferenceEnvironmentProperties();
  return absl::UnavailableError("OpenCL is not available in this build.");
}

bool IsOpenClAvailable() {
  absl::MutexLock lock(&factory_mutex);
  return static_cast<bool>(Factory());
}

void SetEnvironmentFactoryForTesting(EnvironmentFactory factory) {
  absl::MutexLock lock(&factory_mutex);
  Factory() = std::move(factory);
}

}  // namespace cl
}  // namespace sorvane
