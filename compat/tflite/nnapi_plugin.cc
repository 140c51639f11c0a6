// The NNAPI delegate plug-in ("NnapiPlugin"). This platform has no NNAPI
// driver, so the delegate it creates claims no operator: the graph stays on
// the CPU kernels, as the NNAPI delegate leaves it where NNAPI is missing.

#include <memory>

#include "compat/tflite/delegate_registry.h"

namespace tflite {
namespace delegates {
namespace {

class NnapiPlugin : public DelegatePluginInterface {
 public:
  explicit NnapiPlugin(const ::tflite::TFLiteSettings&) {}

  TfLiteDelegatePtr Create() override {
    auto* delegate = new TfLiteDelegate(TfLiteDelegateCreate());
    delegate->Prepare = [](TfLiteContext*, TfLiteDelegate*) {
      return kTfLiteOk;
    };
    return TfLiteDelegatePtr(delegate, [](TfLiteDelegate* d) { delete d; });
  }

  int GetDelegateErrno(TfLiteDelegate*) override { return 0; }
};

std::unique_ptr<DelegatePluginInterface> CreateNnapiPlugin(
    const ::tflite::TFLiteSettings& settings) {
  return std::make_unique<NnapiPlugin>(settings);
}

}  // namespace

TFLITE_REGISTER_DELEGATE_FACTORY_FUNCTION(NnapiPlugin, CreateNnapiPlugin);

}  // namespace delegates
}  // namespace tflite
