/*
 * Implements DemuxCalculator's contract, header copying and per-timestamp routing.
 * FillExpectations fixes the port types. Open stores the INPUT id and gives every output the
 * input's header. Process then picks an output from SELECT or SELECTOR and either forwards the
 * input packet or, when the input has no packet, advances that output's bound.
 */
#include "calculators/core/demux_calculator.h"

#include <string>

#include "calculators/core/demux_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "framework/tool/validate_name.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

constexpr char kInputTag[] = "INPUT";
constexpr char kSelectTag[] = "SELECT";
constexpr char kSelectorTag[] = "SELECTOR";
constexpr char kOutputTag[] = "OUTPUT";

}  // namespace

absl::Status DemuxCalculator::FillExpectations(
    const CalculatorOptions& /*options*/, orvanta::PacketTypeSet* inputs,
    orvanta::PacketTypeSet* outputs,
    orvanta::PacketTypeSet* /*input_side_packets*/) {
  // Exactly two inputs: INPUT plus one selection stream.
  RET_CHECK_EQ(inputs->NumEntries(), 2);
  inputs->Get(kInputTag, 0).SetAny();
  // Exactly one of SELECT and SELECTOR may be connected.
  RET_CHECK(inputs->HasTag(kSelectTag) != inputs->HasTag(kSelectorTag));
  if (inputs->HasTag(kSelectTag)) {
    inputs->Get(kSelectTag, 0).Set<int>();
    // A SELECT index can only name OUTPUT streams, so every output must carry that tag; SELECTOR
    // text may name any tag.
    RET_CHECK(outputs->NumEntries(kOutputTag) == outputs->NumEntries())
        << "All outputs must use tag " << kOutputTag;
  } else {
    inputs->Get(kSelectorTag, 0).Set<std::string>();
  }
  for (orvanta::CollectionItemId id = outputs->BeginId();
       id < outputs->EndId(); ++id) {
    // Every output carries INPUT's type.
    outputs->Get(id).SetSameAs(&inputs->Get(kInputTag, 0));
  }
  return absl::OkStatus();
}

absl::Status DemuxCalculator::Open() {
  if (Options().GetExtension(DemuxCalculatorOptions::ext)
          .propagate_timestamp_bounds()) {
    // A zero offset lets every output's bound follow the input timestamp, including outputs that
    // are not selected.
    SetOffset(orvanta::TimestampDiff(0));
  }
  input_id_ = Inputs().GetId(kInputTag, 0);
  const orvanta::Packet& header = Inputs().Get(input_id_).Header();
  if (!header.IsEmpty()) {
    for (orvanta::CollectionItemId id = Outputs().BeginId();
         id < Outputs().EndId(); ++id) {
      Outputs().Get(id).SetHeader(header);
    }
  }
  return absl::OkStatus();
}

absl::Status DemuxCalculator::Process() {
  // Defaults for the SELECT path: tag OUTPUT, with the index read from the packet.
  std::string tag = kOutputTag;
  int index = 0;
  if (Inputs().HasTag(kSelectTag)) {
    const orvanta::Packet& select = Inputs().Get(kSelectTag, 0).Value();
    RET_CHECK(!select.IsEmpty());
    index = select.Get<int>();
  } else {
    const orvanta::Packet& selector = Inputs().Get(kSelectorTag, 0).Value();
    RET_CHECK(!selector.IsEmpty()) << "no selector at " << InputTimestamp();
    // Splits "A:1" into tag "A" and index 1, and reads a bare "A" as index 0. Malformed text such
    // as "A:x" fails the run.
    RETURN_IF_ERROR(orvanta::tool::ParseTagIndex(selector.Get<std::string>(),
                                                 &tag, &index));
  }
  const orvanta::CollectionItemId output_id = Outputs().GetId(tag, index);
  // A selection naming no output (negative, too large or an unknown tag) drops the packet without
  // error.
  if (!output_id.IsValid()) return absl::OkStatus();
  const orvanta::Packet& input = Inputs().Get(input_id_).Value();
  if (!input.IsEmpty()) {
    Outputs().Get(output_id).AddPacket(input);
  } else {
    // With no input packet at this timestamp, the selected output still settles it, so downstream
    // nodes need not wait for it.
    Outputs().Get(output_id).SetNextTimestampBound(
        InputTimestamp().NextAllowedInStream());
  }
  return absl::OkStatus();
}

REGISTER_CALCULATOR(DemuxCalculator);

}  // namespace kavemi
