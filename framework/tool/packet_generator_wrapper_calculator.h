#ifndef FRAMEWORK_TOOL_PACKET_GENERATOR_WRAPPER_CALCULATOR_H_
#define FRAMEWORK_TOOL_PACKET_GENERATOR_WRAPPER_CALCULATOR_H_

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"

namespace orvanta {

// Runs the packet generator named in its PacketGeneratorWrapperCalculator
// options as a graph node: the generator's side packets are made once, when
// the node opens. The graph uses it for generators whose input side packets
// only calculators produce. Registered as "PacketGeneratorWrapperCalculator".
class PacketGeneratorWrapperCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_PACKET_GENERATOR_WRAPPER_CALCULATOR_H_
