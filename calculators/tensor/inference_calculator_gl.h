#ifndef CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_H_
#define CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_H_

// The runner of "InferenceCalculatorGl" outside a graph, for benchmarks and
// tests of the runner itself.

#include <memory>

#include "absl/status/statusor.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "calculators/tensor/inference_calculator_gl_common.h"
#include "compat/tflite/op_resolver.h"
#include "framework/api2/packet.h"
#include "gpu/gl_context.h"
#include "util/tflite/tflite_model_loader.h"

namespace orvanta {
namespace api2 {

// The model on the GL delegate in `gl_context`, as the calculator builds it
// from its options (`delegate` being the effective one). Its Run takes a
// null calculator context.
absl::StatusOr<std::unique_ptr<GlInferenceRunner>> CreateGlDelegateRunner(
    Packet<TfLiteModelPtr> model, Packet<tflite::OpResolver> op_resolver,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate,
    int cpu_num_thread, std::shared_ptr<GlContext> gl_context);

}  // namespace api2
}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_INFERENCE_CALCULATOR_GL_H_
