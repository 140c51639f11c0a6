#ifndef CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_COMMON_H_
#define CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_COMMON_H_

// What the GL inference calculators share: their contract, and the rules for
// runners whose GL objects belong to one share group (which cached runner a
// node may take over, which runner it may leave in the cache).

#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "calculators/tensor/inference_calculator.h"
#include "calculators/tensor/inference_runner.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/tensor.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_context.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {

// A runner whose GL objects live in the share group of its GL context. A
// runner whose invocation failed is broken: it may have lost part of its GL
// state (a delegate that fell back to the CPU no longer writes its bound
// outputs), so it fails every later run and is never cached.
class GlInferenceRunner : public InferenceRunner {
 public:
  // The context the runner's GL objects were made in; null before Init.
  virtual const std::shared_ptr<GlContext>& gl_context() const = 0;

  bool broken() const { return !broken_by_.ok(); }

 protected:
  // OK while the runner works; once broken, FailedPrecondition naming the
  // failure that broke it. Call first in Run.
  absl::Status CheckNotBroken() const;
  // Marks the runner broken by `failure` (not OK) and returns `failure`.
  absl::Status MarkBroken(absl::Status failure);

 private:
  absl::Status broken_by_;
};

// The contract of the GL inference calculators: the tensor ports, exactly
// one model source, the asset registry, the optional runner cache, and the
// GL helper's GPU service, required.
absl::Status GlInferenceContract(CalculatorContract* cc);

// `runner` when it is null or a GlInferenceRunner of `gl_context`'s share
// group; otherwise (a runner another graph's GL context left in the cache,
// whose buffer names mean nothing here) drops it, says so on a verbose line
// and returns what `create` makes.
absl::StatusOr<std::unique_ptr<InferenceRunner>> KeepRunnerOfShareGroup(
    const GlContext& gl_context, std::unique_ptr<InferenceRunner> runner,
    InferenceCalculator::RunnerFactory create);

// Close's end of a GL runner: a broken one is dropped and, with caching
// available, its cache entry released for the next node to build anew;
// anything else goes through InferenceCalculator::CloseRunner.
absl::Status ReleaseGlRunner(CalculatorContext* cc,
                             std::unique_ptr<InferenceRunner> runner);

// The node of a GL inference calculator: the GL helper, opened first, then
// the runner as InferenceCalculatorRunnerNodeImpl obtains it, kept only
// when it suits the helper's share group (KeepRunnerOfShareGroup) and
// released by ReleaseGlRunner. `Impl` provides CreateInferenceRunner, whose
// runners are GlInferenceRunners made in gpu_helper()'s context.
template <class Intf, class Impl>
class InferenceCalculatorGlNodeImpl
    : public InferenceCalculatorRunnerNodeImpl<Intf, Impl> {
  using Base = InferenceCalculatorRunnerNodeImpl<Intf, Impl>;

 public:
  static absl::Status UpdateContract(CalculatorContract* cc) {
    return GlInferenceContract(cc);
  }

  absl::Status Open(CalculatorContext* cc) override {
    RETURN_IF_ERROR(gpu_helper_.Open(cc));
    return Base::Open(cc);
  }

 protected:
  GlCalculatorHelper& gpu_helper() { return gpu_helper_; }

  absl::StatusOr<std::unique_ptr<InferenceRunner>> AcceptRunner(
      CalculatorContext* cc, std::unique_ptr<InferenceRunner> runner) override {
    return KeepRunnerOfShareGroup(
        *gpu_helper_.GetSharedGlContext(), std::move(runner),
        [this, cc] { return this->CreateInferenceRunner(cc); });
  }

  absl::Status ReleaseRunner(CalculatorContext* cc,
                             std::unique_ptr<InferenceRunner> runner) override {
    return ReleaseGlRunner(cc, std::move(runner));
  }

 private:
  GlCalculatorHelper gpu_helper_;
};

}  // namespace api2
}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_COMMON_H_
