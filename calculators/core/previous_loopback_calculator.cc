#include "calculators/core/previous_loopback_calculator.h"

namespace orvanta {
namespace api2 {

absl::Status PreviousLoopbackCalculator::UpdateContract(
    CalculatorContract* cc) {
  // Empty main inputs and skipped loop values must still move the output.
  cc->SetProcessTimestampBounds(true);
  return absl::OkStatus();
}

absl::Status PreviousLoopbackCalculator::Open(CalculatorContext* cc) {
  kPrevLoop(cc).SetHeader(kLoop(cc).Header());
  return absl::OkStatus();
}

absl::Status PreviousLoopbackCalculator::Process(CalculatorContext* cc) {
  // Each input shows its packet at this call's timestamp or, when it has
  // none, an empty packet at the latest timestamp it has settled.
  const auto& main = kMain(cc);
  const Timestamp main_ts = main.Timestamp();
  if (main_ts > prev_main_ts_) {
    Timestamp loop_ts = Timestamp::Unset();
    if (!main.IsEmpty()) {
      loop_ts = prev_non_empty_main_ts_;
      prev_non_empty_main_ts_ = main_ts;
    }
    main_packet_specs_.push_back({main_ts, loop_ts});
    prev_main_ts_ = main_ts;
  }

  const auto& loop = kLoop(cc);
  if (loop.Timestamp() > prev_loop_ts_) {
    loop_packets_.push_back(loop);
    prev_loop_ts_ = loop.Timestamp();
  }

  auto prev_loop = kPrevLoop(cc);
  while (!main_packet_specs_.empty() && !loop_packets_.empty()) {
    const MainPacketSpec main_spec = main_packet_specs_.front();
    const PacketBase& loop_packet = loop_packets_.front();
    if (main_spec.loop_timestamp < loop_packet.Timestamp()) {
      // The value this entry needs can no longer arrive. (The next allowed
      // timestamp, unlike t + 1, is defined for PreStream and PostStream.)
      prev_loop.SetNextTimestampBound(
          main_spec.timestamp.NextAllowedInStream());
      main_packet_specs_.pop_front();
    } else if (loop_packet.Timestamp() < main_spec.loop_timestamp) {
      loop_packets_.pop_front();
    } else {
      if (loop_packet.IsEmpty()) {
        prev_loop.SetNextTimestampBound(
            main_spec.timestamp.NextAllowedInStream());
      } else if (!cc->Outputs().Get("PREV_LOOP", 0).IsClosed()) {
        prev_loop.Send(loop_packet.At(main_spec.timestamp));
      }
      loop_packets_.pop_front();
      main_packet_specs_.pop_front();
    }
    if (main_spec.timestamp == Timestamp::Max()) prev_loop.Close();
  }
  return absl::OkStatus();
}

ORV_REGISTER_NODE(PreviousLoopbackCalculator);

}  // namespace api2
}  // namespace orvanta
