// "InferenceCalculatorCpu": TensorFlow Lite models on the CPU, with the
// XNNPACK delegate when the options or the "DELEGATE" side packet ask for
// it. With the graph's runner cache and a cache key, the runner survives
// into the next graph.

#include <memory>
#include <utility>
#include <vector>

#include "calculators/tensor/inference_calculator.h"
#include "calculators/tensor/inference_interpreter_delegate_runner.h"
#include "calculators/tensor/inference_runner.h"
#include "compat/tflite/xnnpack_delegate.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {

// Makes runners for the CPU. The Open, Run and Close it inherits take the runner from the cache,
// keep it and return it there.
class InferenceCalculatorCpuImpl
    : public InferenceCalculatorRunnerNodeImpl<InferenceCalculatorCpu,
                                               InferenceCalculatorCpuImpl> {
 public:
  static absl::Status UpdateContract(CalculatorContract* cc);

 protected:
  absl::StatusOr<std::unique_ptr<InferenceRunner>> CreateInferenceRunner(
      CalculatorContext* cc) override;

 private:
  absl::StatusOr<TfLiteDelegatePtr> MaybeCreateDelegate(CalculatorContext* cc);
};

// The model source and cache service are checked first, then the tensor ports; the first failure
// is returned.
absl::Status InferenceCalculatorCpuImpl::UpdateContract(
    CalculatorContract* cc) {
  RETURN_IF_ERROR(ModelAndCacheContract(cc));
  return TensorContractCheck(cc);
}

absl::StatusOr<std::unique_ptr<InferenceRunner>>
InferenceCalculatorCpuImpl::CreateInferenceRunner(CalculatorContext* cc) {
  ASSIGN_OR_RETURN(Packet<TfLiteModelPtr> model_packet, GetModelAsPacket(cc));
  ASSIGN_OR_RETURN(Packet<tflite::OpResolver> op_resolver_packet,
                   GetOpResolverAsPacket(cc));
  // `cpu_num_thread` goes to the interpreter unchanged.
  const int interpreter_num_threads =
      cc->Options<kavemi::InferenceCalculatorOptions>().cpu_num_thread();
  // The delegate is made per runner, so a runner taken from the cache keeps the delegate it was
  // built with, whatever a later graph's options say.
  ASSIGN_OR_RETURN(TfLiteDelegatePtr delegate, MaybeCreateDelegate(cc));
  return regular_tflite::CreateInferenceInterpreterDelegateRunner(
      std::move(model_packet), std::move(op_resolver_packet),
      std::move(delegate), interpreter_num_threads);
}

absl::StatusOr<TfLiteDelegatePtr>
InferenceCalculatorCpuImpl::MaybeCreateDelegate(CalculatorContext* cc) {
  const auto& calculator_opts =
      cc->Options<kavemi::InferenceCalculatorOptions>();
  // A copy, so merging the side packet leaves the node's options untouched.
  auto opts_delegate = calculator_opts.delegate();
  if (!kDelegate(cc).IsEmpty()) {
    const kavemi::InferenceCalculatorOptions::Delegate&
        input_side_packet_delegate = kDelegate(cc).Get();
    // A "gpu" delegate in the side packet fails here with the message that the test checks.
    RET_CHECK(
        input_side_packet_delegate.has_tflite() ||
        input_side_packet_delegate.has_xnnpack() ||
        input_side_packet_delegate.has_nnapi() ||
        input_side_packet_delegate.delegate_case() ==
            kavemi::InferenceCalculatorOptions::Delegate::DELEGATE_NOT_SET)
        << "inference_calculator_cpu only supports delegate input side packet "
        << "for TFLite, XNNPack and Nnapi";
    // The side packet's fields override. As the delegate kinds are a oneof, options `tflite {}`
    // plus a side packet `xnnpack { num_threads: 2 }` give XNNPACK with 2 threads.
    opts_delegate.MergeFrom(input_side_packet_delegate);
  }
  // A present side packet counts as a delegate even when the node's options have none.
  const bool opts_has_delegate =
      calculator_opts.has_delegate() || !kDelegate(cc).IsEmpty();
  if (opts_has_delegate && opts_delegate.has_xnnpack()) {
    TfLiteXNNPackDelegateOptions xnnpack_opts =
        GetXnnpackDelegateOptions(opts_has_delegate, opts_delegate);
    TfLiteDelegate* delegate = TfLiteXNNPackDelegateCreate(&xnnpack_opts);
    // A null delegate fails the runner's creation, and with it Open, or Run when the cache
    // deferred.
    RET_CHECK(delegate != nullptr) << "creating the XNNPACK delegate";
    return TfLiteDelegatePtr(delegate, &TfLiteXNNPackDelegateDelete);
  }
  // tflite, nnapi or nothing: the plain CPU kernels.
  return TfLiteDelegatePtr(nullptr, [](TfLiteDelegate*) {});
}

// Makes "InferenceCalculatorCpu" available to graph configs under that name.
ORV_REGISTER_NODE(InferenceCalculatorCpuImpl);

}  // namespace api2
}  // namespace orvanta
