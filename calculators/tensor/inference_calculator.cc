/*
 * Implements the helpers that every inference calculator shares: contract checks on the tensor
 * ports and the model source, lookups of the model and op resolver from options or side packets,
 * the XNNPACK delegate options, and the runner's life across the optional nubrix cache. OpenRunner
 * serves Open, AwaitRunner a Run after Open got no runner, and CloseRunner serves Close. All three
 * use the same key, taken from `cache_config`. When caching is not available, OpenRunner just
 * calls the factory and CloseRunner drops the runner.
 */
#include "calculators/tensor/inference_calculator.h"

#include <memory>
#include <utility>

#include "absl/time/time.h"
#include "framework/message_holder_registry.h"
#include "research/kavemi/app/nubrix/cache.h"

// The "DELEGATE" side packet can be made by message name.
KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::InferenceCalculatorOptions::Delegate);

namespace orvanta {

// `opts_has_delegate` gates the check, so a message holding `xnnpack { num_threads: 4 }` still
// yields 1 when the flag is false. The value 0 is not -1 and is returned as 0.
int GetXnnpackNumThreads(
    bool opts_has_delegate,
    const kavemi::InferenceCalculatorOptions::Delegate& opts_delegate) {
  static constexpr int kDefaultNumThreads = 1;
  if (opts_has_delegate && opts_delegate.has_xnnpack() &&
      opts_delegate.xnnpack().num_threads() != -1) {
    return opts_delegate.xnnpack().num_threads();
  }
  return kDefaultNumThreads;
}

TfLiteXNNPackDelegateOptions GetXnnpackDelegateOptions(
    bool opts_has_delegate,
    const kavemi::InferenceCalculatorOptions::Delegate& opts_delegate) {
  // Flags of newer XNNPACK delegates; the runtime here ignores them.
  constexpr uint32_t kVariableOperators = 0x10;
  constexpr uint32_t kTransientIndirectionBuffer = 0x20;
  constexpr uint32_t kLatestOperators = 0x40;
  // Starting from the runtime defaults keeps every flag they set. The lines below only OR bits in
  // and never clear one; for example, `use_latest_operators` adds 0x40 to the default flags.
  TfLiteXNNPackDelegateOptions options = TfLiteXNNPackDelegateOptionsDefault();
  options.num_threads = GetXnnpackNumThreads(opts_has_delegate, opts_delegate);
  // The flags follow the message whether or not `opts_has_delegate` is set, unlike the thread
  // count. An absent `xnnpack` reads as an empty message with every switch false.
  const auto& xnnpack = opts_delegate.xnnpack();
  if (xnnpack.use_transient_indirection_buffers()) {
    options.flags |= kTransientIndirectionBuffer;
  }
  if (xnnpack.use_latest_operators()) options.flags |= kLatestOperators;
  if (xnnpack.use_variable_operators()) options.flags |= kVariableOperators;
  // The runtime's options have no adaptive AVX switch: nothing to set.
  return options;
}

namespace api2 {

absl::Status InferenceCalculator::TensorContractCheck(CalculatorContract* cc) {
  // XOR rejects both a connected "TENSORS" and a "TENSOR" port, and also neither of them.
  RET_CHECK(kInTensors(cc).IsConnected() ^ (kInTensor(cc).Count() > 0))
      << "Exactly one of TENSORS and TENSOR must be used for input.";
  RET_CHECK(kOutTensors(cc).IsConnected() ^ (kOutTensor(cc).Count() > 0))
      << "Exactly one of TENSORS and TENSOR must be used for output.";
  return absl::OkStatus();
}

absl::Status InferenceCalculator::ModelAndCacheContract(
    CalculatorContract* cc) {
  const auto& options = cc->Options<kavemi::InferenceCalculatorOptions>();
  // A graph that gives both a path and a "MODEL" side packet fails here, as does one that gives
  // neither.
  RET_CHECK(!options.model_path().empty() ^ kSideInModel(cc).IsConnected())
      << "Either model as side packet or model path in options is required.";
  // A failure to enable the registry fails the contract before any model is loaded.
  RET_CHECK_OK(regular_tflite::TfLiteModelLoader::EnableOmbrixAssetRegistry());
  // Optional, so graphs without the cache service still validate; IsCachingAvailable then returns
  // false.
  cc->UseService(kavemi::nubrix::kCacheService).Optional();
  return absl::OkStatus();
}

absl::StatusOr<Packet<TfLiteModelPtr>> InferenceCalculator::GetModelAsPacket(
    CalculatorContext* cc) {
  const auto& options = cc->Options<kavemi::InferenceCalculatorOptions>();
  // The path wins. Because the contract allows only one source, NotFound is reached only when
  // "MODEL" is connected but its packet is empty.
  if (!options.model_path().empty()) {
    return regular_tflite::TfLiteModelLoader::LoadFromPath(
        options.model_path());
  }
  if (!kSideInModel(cc).IsEmpty()) return kSideInModel(cc);
  return absl::NotFoundError("Must specify TFLite model as path or loaded model.");
}

absl::StatusOr<Packet<tflite::OpResolver>>
InferenceCalculator::GetOpResolverAsPacket(CalculatorContext* cc) {
  if (!kSideInOpResolver(cc).IsEmpty()) return kSideInOpResolver(cc);
  if (!kSideInCustomOpResolver(cc).IsEmpty()) {
    // A copy seen through the base type; it keeps the builtin kernels.
    const tflite::OpResolver* resolver =
        new tflite::ops::builtin::BuiltinOpResolver(
            kSideInCustomOpResolver(cc).Get());
    // Adopt gives the heap resolver to the packet, which owns and deletes it.
    return FromOldPacket(Adopt(resolver)).As<tflite::OpResolver>();
  }
  const tflite::OpResolver* resolver =
      new tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates();
  return FromOldPacket(Adopt(resolver)).As<tflite::OpResolver>();
}

std::string InferenceCalculator::GetCacheKey(CalculatorContext* cc) {
  return cc->Options<kavemi::InferenceCalculatorOptions>()
      .cache_config()
      .cache_key();
}

bool InferenceCalculator::IsCachingAvailable(CalculatorContext* cc) {
  const auto& options = cc->Options<kavemi::InferenceCalculatorOptions>();
  // All four tests must hold; a `cache_config` whose key is empty leaves caching off.
  return cc->Service(kavemi::nubrix::kCacheService).IsAvailable() &&
         options.has_cache_config() &&
         options.cache_config().has_cache_key() &&
         !options.cache_config().cache_key().empty();
}

absl::StatusOr<std::unique_ptr<InferenceRunner>>
InferenceCalculator::OpenRunner(CalculatorContext* cc, RunnerFactory create) {
  // Without caching, the factory runs now and its result, or its error, is returned as is.
  if (!IsCachingAvailable(cc)) return create();
  // A zero wait with deferral allowed keeps Open from blocking. The runner returned may be null,
  // and then the first Run calls AwaitRunner.
  return kavemi::nubrix::TryGetFromCacheOrCreate<InferenceRunner>(
      cc, std::move(create), GetCacheKey(cc), absl::ZeroDuration(),
      /*allow_deferred=*/true);
}

absl::StatusOr<std::unique_ptr<InferenceRunner>>
InferenceCalculator::AwaitRunner(CalculatorContext* cc, RunnerFactory create) {
  // Waits up to one second and disallows deferral, so the result is a runner (cached or made by
  // `create`) or an error.
  return kavemi::nubrix::TryGetFromCacheOrCreate<InferenceRunner>(
      cc, std::move(create), GetCacheKey(cc), absl::Seconds(1),
      /*allow_deferred=*/false);
}

absl::Status InferenceCalculator::CloseRunner(
    CalculatorContext* cc, std::unique_ptr<InferenceRunner> runner) {
  // Without caching, the runner is destroyed when `runner` leaves scope here.
  if (!IsCachingAvailable(cc)) return absl::OkStatus();
  return kavemi::nubrix::SaveIntoCache(cc, GetCacheKey(cc), std::move(runner));
}

}  // namespace api2
}  // namespace orvanta
