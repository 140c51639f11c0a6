#ifndef CALCULATORS_CORE_PREVIOUS_LOOPBACK_CALCULATOR_H_
#define CALCULATORS_CORE_PREVIOUS_LOOPBACK_CALCULATOR_H_

#include <deque>

#include "absl/status/status.h"
#include "framework/api2/node.h"
#include "framework/api2/packet.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/timestamp.h"

namespace orvanta {
namespace api2 {

// At the timestamp of each "MAIN" packet, sends on "PREV_LOOP" the "LOOP"
// value that belongs to the previous non-empty "MAIN" packet. "LOOP" is
// usually a back edge from downstream, so the node never waits for the loop
// value of the current timestamp: it runs on whichever input moves first
// and matches the two in timestamp order. A main packet whose loop value
// turned out empty or was skipped, the first main packet, and an empty
// main input only advance the output's bound. Registered as
// "PreviousLoopbackCalculator".
class PreviousLoopbackCalculator : public Node {
 public:
  static constexpr Input<AnyType> kMain{"MAIN"};
  static constexpr Input<AnyType> kLoop{"LOOP"};
  static constexpr Output<SameType<kLoop>> kPrevLoop{"PREV_LOOP"};
  ORV_NODE_INTERFACE(PreviousLoopbackCalculator, kMain, kLoop, kPrevLoop,
                     StreamHandler("ImmediateInputStreamHandler"),
                     TimestampChange::Arbitrary());

  static absl::Status UpdateContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  struct MainPacketSpec {
    Timestamp timestamp;
    // The timestamp of the loop value this entry needs; Unset() for none.
    Timestamp loop_timestamp;
  };

  std::deque<MainPacketSpec> main_packet_specs_;
  Timestamp prev_main_ts_ = Timestamp::Unstarted();
  Timestamp prev_non_empty_main_ts_ = Timestamp::Unstarted();
  // Loop packets not yet matched, empty ones included.
  std::deque<PacketBase> loop_packets_;
  Timestamp prev_loop_ts_ = Timestamp::Unset();
};

}  // namespace api2
}  // namespace orvanta

#endif  // CALCULATORS_CORE_PREVIOUS_LOOPBACK_CALCULATOR_H_
