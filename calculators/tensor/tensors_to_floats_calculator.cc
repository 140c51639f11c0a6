/*
 * Implements the node that reads the first float32 tensor as plain floats. UpdateContract requires
 * exactly one of the two outputs, and Open stores the options once. Process copies the buffer,
 * applies the sigmoid if asked, and sends either the single value or the whole vector.
 * ConvertTensorsToFloats adds the node to a builder graph.
 */
#include "calculators/tensor/tensors_to_floats_calculator.h"

#include <cmath>
#include <memory>

#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {

absl::Status TensorsToFloatsCalculator::UpdateContract(CalculatorContract* cc) {
  // XOR: with neither output or both outputs connected, the graph fails at setup, as the tests
  // check.
  RET_CHECK(kOutFloat(cc).IsConnected() ^ kOutFloats(cc).IsConnected());
  return absl::OkStatus();
}

absl::Status TensorsToFloatsCalculator::Open(CalculatorContext* cc) {
  options_ = cc->Options<kavemi::TensorsToFloatsCalculatorOptions>();
  return absl::OkStatus();
}

absl::Status TensorsToFloatsCalculator::Process(CalculatorContext* cc) {
  const auto& input_tensors = *kInTensors(cc);
  RET_CHECK(!input_tensors.empty());
  RET_CHECK(input_tensors[0].element_type() == Tensor::ElementType::kFloat32);
  RET_CHECK_GE(input_tensors[0].shape().num_elements(), 0)
      << "The tensor's shape holds no element.";
  // What the tensor's buffer holds.
  const int64_t num_values =
      static_cast<int64_t>(input_tensors[0].bytes() / sizeof(float));
  auto values = std::make_unique<std::vector<float>>(num_values);
  {
    ASSIGN_OR_RETURN(const auto view,
                     input_tensors[0].GetCpuReadView({"Input tensor", 0}));
    const float* raw = view.buffer<float>();
    std::copy(raw, raw + num_values, values->begin());
  }
  if (options_.activation() ==
      kavemi::TensorsToFloatsCalculatorOptions::SIGMOID) {
    // 1 / (exp(-v) + 1) saturates: a very negative v makes exp infinite and the result 0, while a
    // very positive v gives 1.
    for (float& v : *values) v = 1.0f / (std::exp(-v) + 1.0f);
  }
  if (kOutFloat(cc).IsConnected()) {
    RET_CHECK_EQ(num_values, 1);
    kOutFloat(cc).Send((*values)[0]);
  } else {
    kOutFloats(cc).Send(std::move(values));
  }
  return absl::OkStatus();
}

ORV_REGISTER_NODE(TensorsToFloatsCalculator);

}  // namespace api2
}  // namespace orvanta

namespace kavemi {
namespace nubrix {

orvanta::api2::builder::Source<std::vector<float>> ConvertTensorsToFloats(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    TensorsToFloatsCalculatorOptions::Activation activation,
    orvanta::api2::builder::Graph& graph) {
  auto& node = graph.AddNode("TensorsToFloatsCalculator");
  node.GetOptions<TensorsToFloatsCalculatorOptions>().set_activation(
      activation);
  tensors.ConnectTo(node.In("TENSORS"));
  return node.Out("FLOATS").Cast<std::vector<float>>();
}

}  // namespace nubrix
}  // namespace kavemi
