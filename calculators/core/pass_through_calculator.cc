/*
 * Implements a node that forwards packets unchanged. GetContract runs when the graph is
 * initialised: it rejects outputs whose tag maps differ from the inputs' and ties each output's
 * type to its input. Open copies stream headers and side packets once per run, and Process
 * forwards each present packet. Inputs and outputs are paired purely by CollectionItemId, which
 * the tag-map checks make line up.
 */
#include "calculators/core/pass_through_calculator.h"

#include "absl/status/status.h"
#include "compat/log/log.h"
#include "framework/collection_item_id.h"
#include "framework/counter.h"
#include "framework/timestamp.h"
#include "framework/tool/status_util.h"

namespace orvanta {

absl::Status PassThroughCalculator::GetContract(CalculatorContract* cc) {
  if (!cc->Inputs().TagMap()->SameAs(*cc->Outputs().TagMap())) {
    return absl::InvalidArgumentError(
        "Input and output streams to PassThroughCalculator must use matching "
        "tags and indexes.");
  }
  for (CollectionItemId id = cc->Inputs().BeginId();
       id < cc->Inputs().EndId(); ++id) {
    cc->Inputs().Get(id).SetAny();
    cc->Outputs().Get(id).SetSameAs(&cc->Inputs().Get(id));
  }
  for (CollectionItemId id = cc->InputSidePackets().BeginId();
       id < cc->InputSidePackets().EndId(); ++id) {
    cc->InputSidePackets().Get(id).SetAny();
  }
  // Side outputs are optional. With none, input side packets are only accepted, in any layout; the
  // tag-map check below applies only once a side output is declared.
  if (cc->OutputSidePackets().NumEntries() == 0) return absl::OkStatus();
  if (!cc->InputSidePackets().TagMap()->SameAs(
          *cc->OutputSidePackets().TagMap())) {
    return absl::InvalidArgumentError(
        "Input and output side packets to PassThroughCalculator must use "
        "matching tags and indexes.");
  }
  for (CollectionItemId id = cc->InputSidePackets().BeginId();
       id < cc->InputSidePackets().EndId(); ++id) {
    cc->OutputSidePackets().Get(id).SetSameAs(&cc->InputSidePackets().Get(id));
  }
  return absl::OkStatus();
}

absl::Status PassThroughCalculator::Open(CalculatorContext* cc) {
  for (CollectionItemId id = cc->Inputs().BeginId();
       id < cc->Inputs().EndId(); ++id) {
    if (!cc->Inputs().Get(id).Header().IsEmpty()) {
      cc->Outputs().Get(id).SetHeader(cc->Inputs().Get(id).Header());
    }
  }
  if (cc->OutputSidePackets().NumEntries() != 0) {
    for (CollectionItemId id = cc->InputSidePackets().BeginId();
         id < cc->InputSidePackets().EndId(); ++id) {
      cc->OutputSidePackets().Get(id).Set(cc->InputSidePackets().Get(id));
    }
  }
  // A zero offset declares that outputs carry the input timestamp, letting the framework advance
  // output bounds along with the inputs.
  cc->SetOffset(TimestampDiff(0));
  return absl::OkStatus();
}

absl::Status PassThroughCalculator::Process(CalculatorContext* cc) {
  cc->GetCounter("PassThrough")->Increment();
  // With no input streams, Process runs once; StatusStop then ends the node, as the
  // side-packet-only test expects.
  if (cc->Inputs().NumEntries() == 0) return tool::StatusStop();
  for (CollectionItemId id = cc->Inputs().BeginId();
       id < cc->Inputs().EndId(); ++id) {
    const InputStreamShard& input = cc->Inputs().Get(id);
    // A call can come with only some inputs holding a packet at this timestamp, as the counter
    // test shows; inputs without one are skipped, not forwarded as empty.
    if (input.IsEmpty()) continue;
    OutputStreamShard& output = cc->Outputs().Get(id);
    VLOG(3) << "Passing " << input.Name() << " to " << output.Name() << " at "
            << cc->InputTimestamp().DebugString();
    output.AddPacket(input.Value());
  }
  return absl::OkStatus();
}

REGISTER_CALCULATOR(PassThroughCalculator);

}  // namespace orvanta
