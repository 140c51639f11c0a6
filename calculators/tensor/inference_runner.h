#ifndef CALCULATORS_TENSOR_INFERENCE_RUNNER_H_
#define CALCULATORS_TENSOR_INFERENCE_RUNNER_H_

#include <vector>

#include "absl/status/statusor.h"
#include "framework/calculator_context.h"
#include "framework/formats/tensor.h"

namespace orvanta {

// Runs one model: input tensors in, output tensors out. Used by one
// calculator at a time; not thread-safe.
class InferenceRunner {
 public:
  virtual ~InferenceRunner() = default;
  virtual absl::StatusOr<std::vector<Tensor>> Run(
      CalculatorContext* cc, const TensorSpan& tensor_span) = 0;
};

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_INFERENCE_RUNNER_H_
