#ifndef CALCULATORS_TENSOR_INFERENCE_INTERPRETER_DELEGATE_RUNNER_H_
#define CALCULATORS_TENSOR_INFERENCE_INTERPRETER_DELEGATE_RUNNER_H_

#include <functional>
#include <memory>

#include "absl/status/statusor.h"
#include "calculators/tensor/inference_runner.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/op_resolver.h"
#include "framework/api2/packet.h"
#include "util/tflite/tflite_model_loader.h"

namespace orvanta {

// A delegate with the function that releases it; null for none.
using TfLiteDelegatePtr =
    std::unique_ptr<TfLiteDelegate, std::function<void(TfLiteDelegate*)>>;

namespace regular_tflite {

// A runner over TensorFlow Lite's CPU kernels, with `delegate` applied when
// it is not null. It keeps the model and the delegate for the interpreter's
// life; the resolver is used only while building. `num_threads` -1 leaves
// the interpreter's choice.
//
// Run copies each input into the interpreter (inputs must match the model's
// inputs in count and byte size; dynamic-shape tensors resize the model's
// input first), invokes, and returns new CPU tensors of the outputs (8-bit
// outputs with the model's quantization). float16 and 64-bit model tensors
// are refused.
absl::StatusOr<std::unique_ptr<InferenceRunner>>
CreateInferenceInterpreterDelegateRunner(
    api2::Packet<TfLiteModelPtr> model,
    api2::Packet<tflite::OpResolver> op_resolver, TfLiteDelegatePtr delegate,
    int interpreter_num_threads);

}  // namespace regular_tflite
}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_INFERENCE_INTERPRETER_DELEGATE_RUNNER_H_
