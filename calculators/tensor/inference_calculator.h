#ifndef CALCULATORS_TENSOR_INFERENCE_CALCULATOR_H_
#define CALCULATORS_TENSOR_INFERENCE_CALCULATOR_H_

// The interface every inference calculator shares: its ports, the model and
// op-resolver lookups, the runner cache settings, and the generic Process
// that gathers tensors, calls the implementation's Run and sends the
// results.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "calculators/tensor/inference_runner.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/op_resolver.h"
#include "compat/tflite/xnnpack_delegate.h"
#include "framework/api2/node.h"
#include "framework/api2/packet.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/tensor.h"
#include "util/task/status_macros.h"
#include "util/tflite/tflite_model_loader.h"

namespace orvanta {

// XNNPACK threads for `delegate`: 1 unless a delegate was given
// (`opts_has_delegate`), it is `xnnpack` and its `num_threads` is not -1;
// then that value, unchanged.
int GetXnnpackNumThreads(
    bool opts_has_delegate,
    const kavemi::InferenceCalculatorOptions::Delegate& opts_delegate);

// The XNNPACK delegate's options for `opts_delegate`: the runtime's
// defaults, the thread count above and the flags the message asks for.
TfLiteXNNPackDelegateOptions GetXnnpackDelegateOptions(
    bool opts_has_delegate,
    const kavemi::InferenceCalculatorOptions::Delegate& opts_delegate);

namespace api2 {

class InferenceCalculator : public NodeIntf {
 public:
  static constexpr Input<std::vector<Tensor>>::Optional kInTensors{"TENSORS"};
  static constexpr Input<Tensor>::Multiple kInTensor{"TENSOR"};
  static constexpr SideInput<tflite::ops::builtin::BuiltinOpResolver>::Optional
      kSideInCustomOpResolver{"CUSTOM_OP_RESOLVER"};
  static constexpr SideInput<tflite::OpResolver>::Optional kSideInOpResolver{
      "OP_RESOLVER"};
  static constexpr SideInput<TfLiteModelPtr>::Optional kSideInModel{"MODEL"};
  static constexpr Output<std::vector<Tensor>>::Optional kOutTensors{
      "TENSORS"};
  static constexpr Output<Tensor>::Multiple kOutTensor{"TENSOR"};
  static constexpr SideInput<
      kavemi::InferenceCalculatorOptions::Delegate>::Optional kDelegate{
      "DELEGATE"};

  // Exactly one of "TENSORS" and "TENSOR" on each side.
  static absl::Status TensorContractCheck(CalculatorContract* cc);
  // Exactly one model source, `model_path` or "MODEL"; asks for the runner
  // cache, optionally.
  static absl::Status ModelAndCacheContract(CalculatorContract* cc);
  // The model of `model_path`, else the "MODEL" side packet.
  static absl::StatusOr<Packet<TfLiteModelPtr>> GetModelAsPacket(
      CalculatorContext* cc);
  // "OP_RESOLVER", else "CUSTOM_OP_RESOLVER", else the builtin operators
  // without default delegates.
  static absl::StatusOr<Packet<tflite::OpResolver>> GetOpResolverAsPacket(
      CalculatorContext* cc);
  static std::string GetCacheKey(CalculatorContext* cc);
  // The graph offers the runner cache and the options name a key.
  static bool IsCachingAvailable(CalculatorContext* cc);

  using RunnerFactory =
      absl::AnyInvocable<absl::StatusOr<std::unique_ptr<InferenceRunner>>()>;
  // The runner for Open: with caching, taken from the cache without waiting
  // or made by `create`, or null when the cache defers; else made.
  static absl::StatusOr<std::unique_ptr<InferenceRunner>> OpenRunner(
      CalculatorContext* cc, RunnerFactory create);
  // The runner for a Run after a deferred Open: waits up to a second for
  // the cached one, then makes its own.
  static absl::StatusOr<std::unique_ptr<InferenceRunner>> AwaitRunner(
      CalculatorContext* cc, RunnerFactory create);
  // Leaves `runner` in the cache for the next graph when caching is
  // available, else drops it.
  static absl::Status CloseRunner(CalculatorContext* cc,
                                  std::unique_ptr<InferenceRunner> runner);
};

#define ORV_INFERENCE_CALCULATOR_PORTS                                  \
  kInTensors, kInTensor, kSideInCustomOpResolver, kSideInOpResolver,   \
      kSideInModel, kOutTensors, kOutTensor, kDelegate

// Runs models on TensorFlow Lite's CPU kernels, XNNPACK on request.
class InferenceCalculatorCpu : public InferenceCalculator {
 public:
  ORV_NODE_INTERFACE(InferenceCalculatorCpu, ORV_INFERENCE_CALCULATOR_PORTS);
};

// Runs models through a TensorFlow Lite delegate loaded from the shared
// library that a settings file names.
class InferenceCalculatorStable : public InferenceCalculator {
 public:
  ORV_NODE_INTERFACE(InferenceCalculatorStable, ORV_INFERENCE_CALCULATOR_PORTS);
};

// Runs models on the GPU through TensorFlow Lite's GL delegate, with the
// model's inputs and outputs bound to GL buffers.
class InferenceCalculatorGl : public InferenceCalculator {
 public:
  ORV_NODE_INTERFACE(InferenceCalculatorGl, ORV_INFERENCE_CALCULATOR_PORTS);
};

// Runs models through the TFLite GPU runner (OpenCL first, OpenGL as the
// fallback) on the tensors' GL buffers, bound directly.
class InferenceCalculatorGlAdvanced : public InferenceCalculator {
 public:
  ORV_NODE_INTERFACE(InferenceCalculatorGlAdvanced,
                     ORV_INFERENCE_CALCULATOR_PORTS);
};

// The node of an inference calculator interface `Intf`, implemented by
// `Impl`, which provides Run. A timestamp whose inputs are incomplete gives
// no output.
template <class Intf, class Impl>
class InferenceCalculatorNodeImpl : public NodeImpl<Intf> {
 public:
  absl::Status Process(CalculatorContext* cc) final {
    std::vector<const Tensor*> tensors;
    auto in_tensors = Intf::kInTensors(cc);
    if (in_tensors.IsConnected()) {
      if (in_tensors.IsEmpty()) return absl::OkStatus();
      const std::vector<Tensor>& input_tensors = *in_tensors;
      RET_CHECK(!input_tensors.empty());
      for (const Tensor& tensor : input_tensors) tensors.push_back(&tensor);
    } else {
      auto in_tensor = Intf::kInTensor(cc);
      for (int i = 0; i < in_tensor.Count(); ++i) {
        auto port = in_tensor[i];
        if (port.IsEmpty()) return absl::OkStatus();
        tensors.push_back(&port.Get());
      }
    }
    ASSIGN_OR_RETURN(std::vector<Tensor> outputs,
                     Run(cc, TensorSpan(std::move(tensors))));
    auto out_tensors = Intf::kOutTensors(cc);
    if (out_tensors.IsConnected()) {
      out_tensors.Send(std::move(outputs));
    } else {
      auto out_tensor = Intf::kOutTensor(cc);
      const int count =
          std::min(out_tensor.Count(), static_cast<int>(outputs.size()));
      for (int i = 0; i < count; ++i) out_tensor[i].Send(std::move(outputs[i]));
    }
    return absl::OkStatus();
  }

 protected:
  virtual absl::StatusOr<std::vector<Tensor>> Run(
      CalculatorContext* cc, const TensorSpan& tensor_span) = 0;
};

// An implementation with one runner, made by its CreateInferenceRunner.
// With the graph's runner cache and a cache key, the runner is taken from
// the cache in Open (or, when the cache defers, in the first Run) and left
// there in Close for the next graph.
template <class Intf, class Impl>
class InferenceCalculatorRunnerNodeImpl
    : public InferenceCalculatorNodeImpl<Intf, Impl> {
 public:
  absl::Status Open(CalculatorContext* cc) override {
    ASSIGN_OR_RETURN(std::unique_ptr<InferenceRunner> runner,
                     InferenceCalculator::OpenRunner(cc, Factory(cc)));
    ASSIGN_OR_RETURN(inference_runner_, AcceptRunner(cc, std::move(runner)));
    return absl::OkStatus();
  }

  absl::Status Close(CalculatorContext* cc) override {
    return ReleaseRunner(cc, std::move(inference_runner_));
  }

 protected:
  absl::StatusOr<std::vector<Tensor>> Run(
      CalculatorContext* cc, const TensorSpan& tensor_span) override {
    if (inference_runner_ == nullptr) {
      ASSIGN_OR_RETURN(std::unique_ptr<InferenceRunner> runner,
                       InferenceCalculator::AwaitRunner(cc, Factory(cc)));
      ASSIGN_OR_RETURN(inference_runner_, AcceptRunner(cc, std::move(runner)));
    }
    return inference_runner_->Run(cc, tensor_span);
  }

  virtual absl::StatusOr<std::unique_ptr<InferenceRunner>>
  CreateInferenceRunner(CalculatorContext* cc) = 0;

  // The runner that Open or a deferred Run obtained (taken from the cache,
  // made, or null while the cache defers); the node keeps what this
  // returns. An implementation may replace a cached runner it cannot use.
  virtual absl::StatusOr<std::unique_ptr<InferenceRunner>> AcceptRunner(
      CalculatorContext* /*cc*/, std::unique_ptr<InferenceRunner> runner) {
    return runner;
  }
  // Close's end of the runner: the cache when caching is available.
  virtual absl::Status ReleaseRunner(CalculatorContext* cc,
                                     std::unique_ptr<InferenceRunner> runner) {
    return InferenceCalculator::CloseRunner(cc, std::move(runner));
  }

 private:
  InferenceCalculator::RunnerFactory Factory(CalculatorContext* cc) {
    return [this, cc] { return CreateInferenceRunner(cc); };
  }

  std::unique_ptr<InferenceRunner> inference_runner_;
};

}  // namespace api2
}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_INFERENCE_CALCULATOR_H_
