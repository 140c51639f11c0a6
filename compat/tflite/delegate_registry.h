#ifndef COMPAT_TFLITE_DELEGATE_REGISTRY_H_
#define COMPAT_TFLITE_DELEGATE_REGISTRY_H_

#include <functional>
#include <memory>
#include <string>

#include "compat/tflite/interpreter.h"
#include "compat/tflite/schema/configuration_generated.h"

namespace tflite {
namespace delegates {

using TfLiteDelegatePtr = ::tflite::TfLiteDelegatePtr;

// Creates delegates of one kind from acceleration settings.
class DelegatePluginInterface {
 public:
  virtual TfLiteDelegatePtr Create() = 0;
  // The delegate's own error number for its last failure; 0 when none.
  virtual int GetDelegateErrno(TfLiteDelegate* from_delegate) = 0;
  virtual ~DelegatePluginInterface() = default;
};

// Plug-ins by name ("<Kind>Plugin"), registered at load. Thread-safe.
class DelegatePluginRegistry {
 public:
  using CreatorFunction = std::function<std::unique_ptr<DelegatePluginInterface>(
      const ::tflite::TFLiteSettings&)>;

  // Null when no plug-in of that name is registered.
  static std::unique_ptr<DelegatePluginInterface> CreateByName(
      const std::string& name, const ::tflite::TFLiteSettings& settings);

  struct Register {
    Register(const std::string& name, CreatorFunction creator_function);
  };
};

}  // namespace delegates
}  // namespace tflite

// Registers `f` as the creator of plug-in `name` at load time. Libraries
// holding registrations are linked whole (ALWAYSLINK).
#define TFLITE_REGISTER_DELEGATE_FACTORY_FUNCTION(name, f)           \
  static ::tflite::delegates::DelegatePluginRegistry::Register         \
      g_delegate_plugin_##name##_(#name, f)

#endif  // COMPAT_TFLITE_DELEGATE_REGISTRY_H_
