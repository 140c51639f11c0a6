#ifndef CALCULATORS_CORE_PACKET_SEQUENCER_CALCULATOR_H_
#define CALCULATORS_CORE_PACKET_SEQUENCER_CALCULATOR_H_

#include "absl/status/status.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"

namespace orvanta {
namespace api2 {

// Re-stamps the packets of each "INPUT" stream onto the timeline of the
// "TICK" streams: every tick timestamp becomes a settled bound of the
// outputs, and an input packet goes out on the matching "OUTPUT" at that
// output's next unsettled timestamp, normally one past the latest tick. An
// input arriving together with a tick is sent before the bound moves, so it
// governs the data of that tick. Registered as "PacketSequencerCalculator".
class PacketSequencerCalculator : public Node {
 public:
  static constexpr Input<AnyType>::Multiple kInput{"INPUT"};
  static constexpr Input<AnyType>::Multiple kTick{"TICK"};
  static constexpr Output<SameType<kInput>>::Multiple kOutput{"OUTPUT"};
  ORV_NODE_INTERFACE(PacketSequencerCalculator, kInput, kTick, kOutput,
                     StreamHandler("ImmediateInputStreamHandler"),
                     TimestampChange::Arbitrary());

  static absl::Status UpdateContract(CalculatorContract* cc);
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace api2
}  // namespace orvanta

#endif  // CALCULATORS_CORE_PACKET_SEQUENCER_CALCULATOR_H_
