#ifndef CALCULATORS_TENSOR_TENSORS_TO_FLOATS_CALCULATOR_H_
#define CALCULATORS_TENSOR_TENSORS_TO_FLOATS_CALCULATOR_H_

#include <vector>

#include "absl/status/status.h"
#include "calculators/tensor/tensors_to_floats_calculator.pb.h"
#include "framework/api2/builder.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/tensor.h"

namespace orvanta {
namespace api2 {

// Reads the first float tensor of "TENSORS" as plain floats, optionally
// through a sigmoid, and sends them as one float on "FLOAT" (the tensor
// must then hold exactly one value) or all of them on "FLOATS".
class TensorsToFloatsCalculator : public Node {
 public:
  static constexpr Input<std::vector<Tensor>> kInTensors{"TENSORS"};
  static constexpr Output<float>::Optional kOutFloat{"FLOAT"};
  static constexpr Output<std::vector<float>>::Optional kOutFloats{"FLOATS"};
  ORV_NODE_INTERFACE(TensorsToFloatsCalculator, kInTensors, kOutFloat,
                     kOutFloats);

  static absl::Status UpdateContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  kavemi::TensorsToFloatsCalculatorOptions options_;
};

}  // namespace api2
}  // namespace orvanta

namespace kavemi {
namespace nubrix {

// Adds a "TensorsToFloatsCalculator" node fed by `tensors`, with
// `activation` set, and returns its "FLOATS" output.
orvanta::api2::builder::Source<std::vector<float>> ConvertTensorsToFloats(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    TensorsToFloatsCalculatorOptions::Activation activation,
    orvanta::api2::builder::Graph& graph);

}  // namespace nubrix
}  // namespace kavemi

#endif  // CALCULATORS_TENSOR_TENSORS_TO_FLOATS_CALCULATOR_H_
