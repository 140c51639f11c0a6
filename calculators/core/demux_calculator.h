#ifndef CALCULATORS_CORE_DEMUX_CALCULATOR_H_
#define CALCULATORS_CORE_DEMUX_CALCULATOR_H_

#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/collection_item_id.h"
#include "framework/legacy_calculator.h"
#include "framework/packet_type.h"

namespace kavemi {

// Sends each "INPUT" packet to one output, chosen per timestamp by the int
// "SELECT" (the index of an "OUTPUT" stream) or the text "SELECTOR" ("TAG"
// or "TAG:index", any output tag). A selection naming no output drops the
// packet; a selection without a data packet only moves the selected
// output's bound. With `propagate_timestamp_bounds` every output's bound
// follows the input timestamp. Registered as "DemuxCalculator".
class DemuxCalculator : public Calculator {
 public:
  static absl::Status FillExpectations(
      const CalculatorOptions& options, orvanta::PacketTypeSet* inputs,
      orvanta::PacketTypeSet* outputs,
      orvanta::PacketTypeSet* input_side_packets);

  absl::Status Open() override;
  absl::Status Process() override;

 private:
  orvanta::CollectionItemId input_id_;
};

}  // namespace kavemi

#endif  // CALCULATORS_CORE_DEMUX_CALCULATOR_H_
