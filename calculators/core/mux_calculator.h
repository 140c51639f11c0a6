#ifndef CALCULATORS_CORE_MUX_CALCULATOR_H_
#define CALCULATORS_CORE_MUX_CALCULATOR_H_

#include "absl/status/status.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"

namespace orvanta {
namespace api2 {

// Forwards, at each timestamp, the packet of the "INPUT" stream that the int
// "SELECT" names (a stream, or a side packet: exactly one of the two) to
// "OUTPUT". Runs with "MuxInputStreamHandler", which waits only for the
// control stream and the selected input; a node that takes "SELECT" as a
// side packet names another handler (e.g. "DefaultInputStreamHandler") in
// its configuration. Registered as "MuxCalculator".
class MuxCalculator : public Node {
 public:
  static constexpr Input<int>::SideFallback kSelect{"SELECT"};
  static constexpr Input<AnyType>::Multiple kIn{"INPUT"};
  static constexpr Output<SameType<kIn>> kOut{"OUTPUT"};
  ORV_NODE_INTERFACE(MuxCalculator, kSelect, kIn, kOut,
                     StreamHandler("MuxInputStreamHandler"));

  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace api2
}  // namespace orvanta

#endif  // CALCULATORS_CORE_MUX_CALCULATOR_H_
