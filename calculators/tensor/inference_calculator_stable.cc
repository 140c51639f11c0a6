// "InferenceCalculatorStable": TensorFlow Lite models through a delegate
// loaded from the shared library that the `stable` delegate's settings file
// names. With the graph's runner cache and a cache key, the runner (and
// with it the delegate and its library) survives into the next graph.

#include <memory>
#include <utility>
#include <vector>

#include "calculators/tensor/inference_calculator.h"
#include "calculators/tensor/inference_interpreter_delegate_runner.h"
#include "calculators/tensor/inference_runner.h"
#include "compat/tflite/delegates/stable_delegate_loader.h"
#include "compat/tflite/delegates/tflite_settings_json_parser.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {

// The base is parameterized with this class itself; this class supplies only the contract and the
// runner construction.
class InferenceCalculatorStableImpl
    : public InferenceCalculatorRunnerNodeImpl<InferenceCalculatorStable,
                                               InferenceCalculatorStableImpl> {
 public:
  // Tensor checks run first, and RETURN_IF_ERROR returns their failure before the model and cache
  // contract is added.
  static absl::Status UpdateContract(CalculatorContract* cc) {
    RETURN_IF_ERROR(TensorContractCheck(cc));
    return ModelAndCacheContract(cc);
  }

 protected:
  absl::StatusOr<std::unique_ptr<InferenceRunner>> CreateInferenceRunner(
      CalculatorContext* cc) override;

 private:
  absl::StatusOr<TfLiteDelegatePtr> CreateDelegate(CalculatorContext* cc);
};

// Gets the model, then the op resolver, then the delegate; the first failure returns before any
// runner exists. cpu_num_thread is handed to the interpreter runner as its thread count.
absl::StatusOr<std::unique_ptr<InferenceRunner>>
InferenceCalculatorStableImpl::CreateInferenceRunner(CalculatorContext* cc) {
  ASSIGN_OR_RETURN(Packet<TfLiteModelPtr> model_packet, GetModelAsPacket(cc));
  ASSIGN_OR_RETURN(Packet<tflite::OpResolver> op_resolver_packet,
                   GetOpResolverAsPacket(cc));
  ASSIGN_OR_RETURN(TfLiteDelegatePtr delegate, CreateDelegate(cc));
  return regular_tflite::CreateInferenceInterpreterDelegateRunner(
      std::move(model_packet), std::move(op_resolver_packet),
      std::move(delegate),
      cc->Options<kavemi::InferenceCalculatorOptions>().cpu_num_thread());
}

absl::StatusOr<TfLiteDelegatePtr> InferenceCalculatorStableImpl::CreateDelegate(
    CalculatorContext* cc) {
  auto opts_delegate =
      cc->Options<kavemi::InferenceCalculatorOptions>().delegate();
  // A delegate side packet is merged over the node's options; it must be `stable` or carry no
  // delegate, and MergeFrom overwrites only the fields it sets.
  if (!kDelegate(cc).IsEmpty()) {
    const kavemi::InferenceCalculatorOptions::Delegate&
        input_side_packet_delegate = kDelegate(cc).Get();
    RET_CHECK(
        input_side_packet_delegate.has_stable() ||
        input_side_packet_delegate.delegate_case() ==
            kavemi::InferenceCalculatorOptions::Delegate::DELEGATE_NOT_SET)
        << "inference_calculator_stable only supports delegate input side "
           "packet for Stable";
    opts_delegate.MergeFrom(input_side_packet_delegate);
  }
  // Only after the merge is the result required to be `stable` with a settings_file, so either
  // source may provide them.
  RET_CHECK(opts_delegate.has_stable())
      << "inference_calculator_stable only supports delegate as Stable";
  RET_CHECK(opts_delegate.stable().has_settings_file())
      << "settings_file is required for stable delegate";

  // Each level of the parsed settings (the settings, their loader settings, delegate_path) is
  // checked in turn, so a missing level yields its own error.
  tflite::delegates::utils::TfLiteSettingsJsonParser parser;
  const tflite::TFLiteSettings* opts =
      parser.Parse(opts_delegate.stable().settings_file());
  RET_CHECK(opts) << "Failed to parse stable delegate settings file: "
                  << parser.error();
  const tflite::StableDelegateLoaderSettings* stable_delegate_loader_settings =
      opts->stable_delegate_loader_settings();
  RET_CHECK(stable_delegate_loader_settings)
      << "stable_delegate_loader_settings is required in the setting file";
  const flatbuffers::String* delegate_path =
      stable_delegate_loader_settings->delegate_path();
  RET_CHECK(delegate_path)
      << "delegate_path is required in stable_delegate_loader_settings";

  // A load failure is turned into a RET_CHECK error that names the path and carries the loader's
  // message.
  auto stable_delegate =
      tflite::delegates::utils::LoadDelegateFromSharedLibrary(
          delegate_path->str());
  RET_CHECK(stable_delegate.ok())
      << "Falied to load delegate from " << delegate_path->str() << ": "
      << stable_delegate.status().message();
  std::shared_ptr<const tflite::delegates::utils::StableDelegateLibrary>
      library = *std::move(stable_delegate);
  // The delegate is created from the library's descriptor using the same parsed settings.
  const OrvStableDelegateDescriptor& descriptor = library->descriptor();
  TfLiteDelegate* delegate = descriptor.create(opts);
  // A delegate that fails to start must not quietly become a CPU run.
  RET_CHECK(delegate != nullptr)
      << "The stable delegate " << descriptor.name << " " << descriptor.version
      << " from " << delegate_path->str() << " could not be created";
  // The deleter keeps the library loaded as long as the delegate lives.
  return TfLiteDelegatePtr(delegate,
                           [library = std::move(library)](TfLiteDelegate* d) {
                             // The captured shared_ptr keeps the library loaded until this deleter
                             // has run destroy on the delegate.
                             library->descriptor().destroy(d);
                           });
}

ORV_REGISTER_NODE(InferenceCalculatorStableImpl);

}  // namespace api2
}  // namespace orvanta
