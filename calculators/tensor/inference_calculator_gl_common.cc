/*
 * Keeps a GL runner in use only within the share group its GL objects were made in, and keeps it
 * out of the cache once an invocation has failed. A runner records its first failure in broken_by_
 * through MarkBroken. CheckNotBroken then turns that failure into a FailedPrecondition for every
 * later call. KeepRunnerOfShareGroup screens the runner a node is given when it opens.
 * ReleaseGlRunner decides at Close whether the runner goes back through CloseRunner or its cache
 * entry is released.
 */
#include "calculators/tensor/inference_calculator_gl_common.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "research/kavemi/app/nubrix/cache.h"

namespace orvanta {
namespace api2 {

absl::Status GlInferenceRunner::CheckNotBroken() const {
  if (broken_by_.ok()) return absl::OkStatus();
  return absl::FailedPreconditionError(
      absl::StrCat("The GL runner is unusable since an invocation failed: ",
                   broken_by_.ToString()));
}

absl::Status GlInferenceRunner::MarkBroken(absl::Status failure) {
  // Only the first failure is kept, so a later MarkBroken cannot replace the cause that
  // CheckNotBroken reports.
  if (broken_by_.ok()) broken_by_ = failure;
  return failure;
}

absl::Status GlInferenceContract(CalculatorContract* cc) {
  RETURN_IF_ERROR(InferenceCalculator::TensorContractCheck(cc));
  RETURN_IF_ERROR(InferenceCalculator::ModelAndCacheContract(cc));
  return GlCalculatorHelper::UpdateContract(cc,
                                            /*request_gpu_as_optional=*/false);
}

absl::StatusOr<std::unique_ptr<InferenceRunner>> KeepRunnerOfShareGroup(
    const GlContext& gl_context, std::unique_ptr<InferenceRunner> runner,
    InferenceCalculator::RunnerFactory create) {
  // A null runner is returned as it is, and `create` is not called.
  if (runner == nullptr) return runner;
  const auto* gl_runner = dynamic_cast<const GlInferenceRunner*>(runner.get());
  if (gl_runner != nullptr && gl_runner->gl_context() != nullptr &&
      gl_runner->gl_context()->share_group() == gl_context.share_group()) {
    return runner;
  }
  VLOG(1) << "The cached inference runner belongs to another GL share group; "
             "building a new one";
  // Its GL objects go on its own context.
  runner.reset();
  return create();
}

absl::Status ReleaseGlRunner(CalculatorContext* cc,
                             std::unique_ptr<InferenceRunner> runner) {
  const auto* gl_runner = dynamic_cast<const GlInferenceRunner*>(runner.get());
  if (gl_runner == nullptr || !gl_runner->broken()) {
    return InferenceCalculator::CloseRunner(cc, std::move(runner));
  }
  // The broken runner is destroyed here rather than handed to CloseRunner, so it never returns to
  // the cache.
  runner.reset();
  // Releasing the entry frees the key, so the next node builds a new runner. Without caching there
  // is no entry to release.
  if (InferenceCalculator::IsCachingAvailable(cc)) {
    cc->Service(kavemi::nubrix::kCacheService)
        .GetObject()
        .Release(cc->CalculatorType(), InferenceCalculator::GetCacheKey(cc));
  }
  return absl::OkStatus();
}

}  // namespace api2
}  // namespace orvanta
