// "InferenceCalculatorCpu": TensorFlow Lite models on the CPU, with the
// XNNPACK delegate when the options or the "DELEGATE" side packet ask for
// it. With the graph's runner cache and a cache key, the runner survives
// into the next graph.

#include <memory>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "calculators/tensor/inference_calculator.h"
#include "calculators/tensor/inference_interpreter_delegate_runner.h"
#include "calculators/tensor/inference_runner.h"
#include "compat/tflite/xnnpack_delegate.h"
#include "research/kavemi/app/nubrix/cache.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {
using regular_tflite::TfLiteModelLoader;

class InferenceCalculatorCpuImpl
    : public InferenceCalculatorNodeImpl<InferenceCalculatorCpu,
                                         InferenceCalculatorCpuImpl> {
 public:
  static absl::Status UpdateContract(CalculatorContract* cc);

  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;

 protected:
  absl::StatusOr<std::vector<Tensor>> Run(
      CalculatorContext* cc, const TensorSpan& tensor_span) override;

 private:
  absl::StatusOr<std::unique_ptr<InferenceRunner>> CreateInferenceRunner(
      CalculatorContext* cc);
  absl::StatusOr<TfLiteDelegatePtr> MaybeCreateDelegate(CalculatorContext* cc);

  std::unique_ptr<InferenceRunner> inference_runner_;
};

absl::Status InferenceCalculatorCpuImpl::UpdateContract(
    CalculatorContract* cc) {
  const auto& options = cc->Options<kavemi::InferenceCalculatorOptions>();
  RET_CHECK(!options.model_path().empty() ^ kSideInModel(cc).IsConnected())
      << "Either model as side packet or model path in options is required.";
  RETURN_IF_ERROR(TensorContractCheck(cc));
  RET_CHECK_OK(TfLiteModelLoader::EnableOmbrixAssetRegistry());
  cc->UseService(kavemi::nubrix::kCacheService).Optional();
  return absl::OkStatus();
}

absl::Status InferenceCalculatorCpuImpl::Open(CalculatorContext* cc) {
  if (IsCachingAvailable(cc)) {
    ASSIGN_OR_RETURN(
        inference_runner_,
        kavemi::nubrix::TryGetFromCacheOrCreate<InferenceRunner>(
            cc, [this, cc] { return CreateInferenceRunner(cc); },
            GetCacheKey(cc), absl::ZeroDuration(), /*allow_deferred=*/true));
  } else {
    ASSIGN_OR_RETURN(inference_runner_, CreateInferenceRunner(cc));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<Tensor>> InferenceCalculatorCpuImpl::Run(
    CalculatorContext* cc, const TensorSpan& tensor_span) {
  if (inference_runner_ == nullptr) {
    // Open deferred to another holder of the cached runner: wait a little
    // for it, then build our own.
    ASSIGN_OR_RETURN(
        inference_runner_,
        kavemi::nubrix::TryGetFromCacheOrCreate<InferenceRunner>(
            cc, [this, cc] { return CreateInferenceRunner(cc); },
            GetCacheKey(cc), absl::Seconds(1), /*allow_deferred=*/false));
  }
  return inference_runner_->Run(cc, tensor_span);
}

absl::Status InferenceCalculatorCpuImpl::Close(CalculatorContext* cc) {
  if (IsCachingAvailable(cc)) {
    RETURN_IF_ERROR(kavemi::nubrix::SaveIntoCache(cc, GetCacheKey(cc),
                                                  std::move(inference_runner_)));
  }
  inference_runner_.reset();
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<InferenceRunner>>
InferenceCalculatorCpuImpl::CreateInferenceRunner(CalculatorContext* cc) {
  ASSIGN_OR_RETURN(Packet<TfLiteModelPtr> model_packet, GetModelAsPacket(cc));
  ASSIGN_OR_RETURN(Packet<tflite::OpResolver> op_resolver_packet,
                   GetOpResolverAsPacket(cc));
  const int interpreter_num_threads =
      cc->Options<kavemi::InferenceCalculatorOptions>().cpu_num_thread();
  ASSIGN_OR_RETURN(TfLiteDelegatePtr delegate, MaybeCreateDelegate(cc));
  return regular_tflite::CreateInferenceInterpreterDelegateRunner(
      std::move(model_packet), std::move(op_resolver_packet),
      std::move(delegate), interpreter_num_threads);
}

absl::StatusOr<TfLiteDelegatePtr>
InferenceCalculatorCpuImpl::MaybeCreateDelegate(CalculatorContext* cc) {
  const auto& calculator_opts =
      cc->Options<kavemi::InferenceCalculatorOptions>();
  auto opts_delegate = calculator_opts.delegate();
  if (!kDelegate(cc).IsEmpty()) {
    const kavemi::InferenceCalculatorOptions::Delegate&
        input_side_packet_delegate = kDelegate(cc).Get();
    RET_CHECK(
        input_side_packet_delegate.has_tflite() ||
        input_side_packet_delegate.has_xnnpack() ||
        input_side_packet_delegate.has_nnapi() ||
        input_side_packet_delegate.delegate_case() ==
            kavemi::InferenceCalculatorOptions::Delegate::DELEGATE_NOT_SET)
        << "inference_calculator_cpu only supports delegate input side packet "
        << "for TFLite, XNNPack and Nnapi";
    opts_delegate.MergeFrom(input_side_packet_delegate);
  }
  const bool opts_has_delegate =
      calculator_opts.has_delegate() || !kDelegate(cc).IsEmpty();
  if (opts_has_delegate && opts_delegate.has_xnnpack()) {
    TfLiteXNNPackDelegateOptions xnnpack_opts =
        GetXnnpackDelegateOptions(opts_has_delegate, opts_delegate);
    TfLiteDelegate* delegate = TfLiteXNNPackDelegateCreate(&xnnpack_opts);
    RET_CHECK(delegate != nullptr) << "creating the XNNPACK delegate";
    return TfLiteDelegatePtr(delegate, &TfLiteXNNPackDelegateDelete);
  }
  // tflite, nnapi or nothing: the plain CPU kernels.
  return TfLiteDelegatePtr(nullptr, [](TfLiteDelegate*) {});
}

ORV_REGISTER_NODE(InferenceCalculatorCpuImpl);

}  // namespace api2
}  // namespace orvanta
