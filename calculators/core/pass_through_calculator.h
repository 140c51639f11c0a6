#ifndef CALCULATORS_CORE_PASS_THROUGH_CALCULATOR_H_
#define CALCULATORS_CORE_PASS_THROUGH_CALCULATOR_H_

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"

namespace orvanta {

// Forwards each input stream's packets, unchanged and at their own
// timestamps, to the output stream at the same position, and each input
// side packet to the output side packet at the same position. Outputs must
// mirror the inputs' tags and index counts; names are free, so the node
// renames streams. Without input streams it forwards its side packets and
// stops after its first Process. Registered as "PassThroughCalculator".
class PassThroughCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace orvanta

#endif  // CALCULATORS_CORE_PASS_THROUGH_CALCULATOR_H_
