// Repeats the latest packet of each data input at every timestamp of a tick
// input, so that a slow signal is sampled at the rate of a faster stream.
// The tick is the "TICK" input, else the last untagged input; output i
// carries data input i. Registered as "PacketClonerCalculator".

#include <vector>

#include "absl/status/status.h"
#include "calculators/core/packet_cloner_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/collection_item_id.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

constexpr char kTickTag[] = "TICK";

struct Ids {
  CollectionItemId tick_id;
  // (input id, output id) of each data input.
  std::vector<std::pair<CollectionItemId, CollectionItemId>> inputs_outputs;
};

// Works on the contract's and the context's collections alike.
template <typename Inputs, typename Outputs>
absl::StatusOr<Ids> GetIds(const Inputs& inputs, const Outputs& outputs) {
  Ids ids;
  int num_data_inputs = inputs.NumEntries("");
  if (inputs.HasTag(kTickTag)) {
    ids.tick_id = inputs.GetId(kTickTag, 0);
  } else {
    RET_CHECK_GE(num_data_inputs, 1) << "The tick input is missing.";
    --num_data_inputs;
    ids.tick_id = inputs.GetId("", num_data_inputs);
  }
  RET_CHECK_EQ(outputs.NumEntries(""), num_data_inputs)
      << "One untagged output is required per data input.";
  for (int i = 0; i < num_data_inputs; ++i) {
    ids.inputs_outputs.emplace_back(inputs.GetId("", i), outputs.GetId("", i));
  }
  return ids;
}

}  // namespace

class PacketClonerCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    ASSIGN_OR_RETURN(const Ids ids, GetIds(cc->Inputs(), cc->Outputs()));
    for (const auto& [input_id, output_id] : ids.inputs_outputs) {
      cc->Inputs().Get(input_id).SetAny();
      cc->Outputs().Get(output_id).SetSameAs(&cc->Inputs().Get(input_id));
    }
    cc->Inputs().Get(ids.tick_id).SetAny();
    cc->SetProcessTimestampBounds(true);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    const auto& options = cc->Options<kavemi::PacketClonerCalculatorOptions>();
    output_only_when_all_inputs_received_ =
        options.output_only_when_all_inputs_received() ||
        options.output_packets_only_when_all_inputs_received();
    output_empty_packets_before_all_inputs_received_ =
        options.output_packets_only_when_all_inputs_received();
    ASSIGN_OR_RETURN(ids_, GetIds(cc->Inputs(), cc->Outputs()));
    current_.resize(ids_.inputs_outputs.size());
    for (const auto& [input_id, output_id] : ids_.inputs_outputs) {
      const Packet& header = cc->Inputs().Get(input_id).Header();
      if (!header.IsEmpty()) cc->Outputs().Get(output_id).SetHeader(header);
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    for (size_t i = 0; i < ids_.inputs_outputs.size(); ++i) {
      const auto& input = cc->Inputs().Get(ids_.inputs_outputs[i].first);
      if (!input.IsEmpty()) current_[i] = input.Value();
    }
    bool all_received = true;
    for (const Packet& packet : current_) {
      if (packet.IsEmpty()) all_received = false;
    }

    const Packet& tick = cc->Inputs().Get(ids_.tick_id).Value();
    const bool may_output =
        all_received || !output_only_when_all_inputs_received_;
    if (!tick.IsEmpty() && may_output) {
      for (size_t i = 0; i < ids_.inputs_outputs.size(); ++i) {
        if (current_[i].IsEmpty()) continue;
        cc->Outputs()
            .Get(ids_.inputs_outputs[i].second)
            .AddPacket(current_[i].At(tick.Timestamp()));
      }
    }

    // Bounds follow the tick stream: its value is stamped with the input
    // timestamp when it has a packet there or has settled exactly past it.
    if (tick.Timestamp() == cc->InputTimestamp() &&
        (may_output || output_empty_packets_before_all_inputs_received_)) {
      SetAllNextTimestampBounds(cc);
    }
    return absl::OkStatus();
  }

 private:
  void SetAllNextTimestampBounds(CalculatorContext* cc) {
    const Timestamp next = cc->InputTimestamp().NextAllowedInStream();
    for (const auto& [input_id, output_id] : ids_.inputs_outputs) {
      cc->Outputs().Get(output_id).SetNextTimestampBound(next);
    }
  }

  Ids ids_;
  std::vector<Packet> current_;
  bool output_only_when_all_inputs_received_ = false;
  bool output_empty_packets_before_all_inputs_received_ = false;
};
REGISTER_CALCULATOR(PacketClonerCalculator);

}  // namespace orvanta
