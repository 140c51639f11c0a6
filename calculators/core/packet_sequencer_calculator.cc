#include "calculators/core/packet_sequencer_calculator.h"

#include <algorithm>

#include "framework/timestamp.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {

absl::Status PacketSequencerCalculator::UpdateContract(CalculatorContract* cc) {
  RET_CHECK(kInput(cc).Count() == kOutput(cc).Count());
  return absl::OkStatus();
}

absl::Status PacketSequencerCalculator::Process(CalculatorContext* cc) {
  const Timestamp t = cc->InputTimestamp();
  // Send before moving bounds: an input that arrives with the tick at t is
  // stamped below t, ahead of the data it governs.
  for (int i = 0; i < kInput(cc).Count(); ++i) {
    const auto& input = kInput(cc)[i];
    if (input.IsEmpty() || input.Timestamp() != t) continue;
    auto output = kOutput(cc)[i];
    const Timestamp stamp =
        std::max(output.NextTimestampBound(), Timestamp::Min());
    output.Send(input.At(stamp));
  }

  Timestamp tick = Timestamp::Min();
  bool ticked = false;
  for (int i = 0; i < kTick(cc).Count(); ++i) {
    if (kTick(cc)[i].Timestamp() == t) {
      tick = std::max(tick, t);
      ticked = true;
      break;
    }
  }
  if (!ticked) return absl::OkStatus();
  for (int i = 0; i < kOutput(cc).Count(); ++i) {
    auto output = kOutput(cc)[i];
    if (output.NextTimestampBound() <= tick) {
      output.SetNextTimestampBound(tick.NextAllowedInStream());
    }
  }
  return absl::OkStatus();
}

ORV_REGISTER_NODE(PacketSequencerCalculator);

}  // namespace api2
}  // namespace orvanta
