/*
 * Implements three calculators that connect a graph to host code. CallbackCalculator chooses its
 * callback in Open from the side packets, in a fixed order of precedence.
 * CallbackWithHeaderCalculator pairs each input with a header it captures once.
 * KavemiInternalSidePacketToPacketStreamCalculator turns its side packet into one post-stream
 * packet. GetContract declares the side-packet types that Open later reads. Old-style closures are
 * first checked to be repeatable, then wrapped in std::function, and their side packet keeps them
 * alive.
 */
#include "framework/tool/sink.h"

#include <utility>

#include "framework/timestamp.h"
#include "framework/tool/status_util.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace tool {
namespace {

constexpr char kCallbackTag[] = "CALLBACK";
constexpr char kVectorCallbackTag[] = "VECTOR_CALLBACK";
constexpr char kObserveBoundsTag[] = "OBSERVE_TIMESTAMP_BOUNDS";

// Whether the side packets are named by tag rather than only by index.
bool UsesTags(const PacketTypeSet& side_packets) {
  // With tags {""}, or with none, this is false. With {"", "CALLBACK"} or {"CALLBACK"} it is true.
  const std::set<std::string> tags = side_packets.GetTags();
  return tags.size() > 1 || (tags.size() == 1 && !tags.begin()->empty());
}

// An owned closure runs many times, so it must not delete itself on Run().
template <typename ClosurePtr>
absl::Status CheckRepeatable(const ClosurePtr& closure) {
  // A null closure passes this check; Open then reports that the callback is missing.
  if (closure != nullptr && !closure->IsRepeatable()) {
    return absl::InvalidArgumentError(
        "The callback side packet must hold a repeatable callback.");
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CallbackCalculator::GetContract(CalculatorContract* cc) {
  PacketTypeSet& side_packets = cc->InputSidePackets();
  // Open uses the first of these that is present.
  if (side_packets.HasTag(kCallbackTag)) {
    side_packets.Get(kCallbackTag, 0).Set<PacketCallback>();
  }
  if (side_packets.HasTag(kVectorCallbackTag)) {
    side_packets.Get(kVectorCallbackTag, 0).Set<VectorPacketCallback>();
  }
  // Checks for untagged side packet 0 by index, since it has no tag that HasTag could test.
  if (side_packets.GetId("", 0).IsValid()) {
    side_packets.Get("", 0).Set<OldPacketCallback>();
  }
  if (side_packets.HasTag(kObserveBoundsTag)) {
    side_packets.Get(kObserveBoundsTag, 0).Set<bool>();
    // Makes Process run on bound-only changes too, with an empty input packet.
    cc->SetProcessTimestampBounds(true);
  }
  // Only the vector form reads every untagged input. Otherwise only input 0 is declared.
  if (side_packets.HasTag(kVectorCallbackTag)) {
    for (int i = 0; i < cc->Inputs().NumEntries(""); ++i) {
      cc->Inputs().Get("", i).SetAny();
    }
  } else {
    cc->Inputs().Get("", 0).SetAny();
  }
  return absl::OkStatus();
}

absl::Status CallbackCalculator::Open(CalculatorContext* cc) {
  const PacketSet& side_packets = cc->InputSidePackets();
  // CALLBACK wins over VECTOR_CALLBACK, which wins over the untagged side packet, even when
  // several are declared.
  if (side_packets.HasTag(kCallbackTag)) {
    callback_ = side_packets.Get(kCallbackTag, 0).Get<PacketCallback>();
  } else if (side_packets.HasTag(kVectorCallbackTag)) {
    vector_callback_ =
        side_packets.Get(kVectorCallbackTag, 0).Get<VectorPacketCallback>();
  } else if (side_packets.GetId("", 0).IsValid()) {
    const OldPacketCallback& closure =
        side_packets.Get("", 0).Get<OldPacketCallback>();
    RETURN_IF_ERROR(CheckRepeatable(closure));
    if (closure != nullptr) {
      // The side packet keeps the closure alive for the whole run.
      Callback1<const Packet&>* run = closure.get();
      // Captures a raw pointer. This is valid because the packet holding the unique_ptr outlives
      // the run.
      callback_ = [run](const Packet& packet) { run->Run(packet); };
    }
  }
  // Catches an empty std::function as well as a null old-style closure.
  if (!callback_ && !vector_callback_) {
    return absl::InvalidArgumentError("missing callback.");
  }
  // The contract has already turned bound processing on, so a false flag is rejected here instead
  // of being honoured.
  if (side_packets.HasTag(kObserveBoundsTag) &&
      !side_packets.Get(kObserveBoundsTag, 0).Get<bool>()) {
    return absl::InvalidArgumentError(
        "The value of the OBSERVE_TIMESTAMP_BOUNDS input side packet must be "
        "set to true");
  }
  return absl::OkStatus();
}

absl::Status CallbackCalculator::Process(CalculatorContext* cc) {
  if (callback_) {
    // Under bound observation, this value can be an empty packet.
    callback_(cc->Inputs().Get("", 0).Value());
  } else if (vector_callback_) {
    // Inputs without a packet at this timestamp contribute empty packets, so every index stays in
    // place.
    const int count = cc->Inputs().NumEntries("");
    std::vector<Packet> packets;
    packets.reserve(count);
    for (int i = 0; i < count; ++i) {
      packets.push_back(cc->Inputs().Get("", i).Value());
    }
    vector_callback_(packets);
  }
  return absl::OkStatus();
}
REGISTER_CALCULATOR(CallbackCalculator);

absl::Status CallbackWithHeaderCalculator::GetContract(
    CalculatorContract* cc) {
  if (cc->Inputs().HasTag("INPUT")) cc->Inputs().Get("INPUT", 0).SetAny();
  if (cc->Inputs().HasTag("HEADER")) cc->Inputs().Get("HEADER", 0).SetAny();
  // Once any side packet is tagged, CALLBACK is required. The RET_CHECK fails during contract
  // validation.
  if (UsesTags(cc->InputSidePackets())) {
    RET_CHECK(cc->InputSidePackets().HasTag("CALLBACK"));
    cc->InputSidePackets().Get(kCallbackTag, 0).Set<HeaderCallback>();
  } else {
    cc->InputSidePackets().Get("", 0).Set<OldHeaderCallback>();
  }
  return absl::OkStatus();
}

absl::Status CallbackWithHeaderCalculator::Open(CalculatorContext* cc) {
  const PacketSet& side_packets = cc->InputSidePackets();
  if (side_packets.HasTag(kCallbackTag)) {
    callback_ = side_packets.Get(kCallbackTag, 0).Get<HeaderCallback>();
  } else {
    const OldHeaderCallback& closure =
        side_packets.Get("", 0).Get<OldHeaderCallback>();
    RETURN_IF_ERROR(CheckRepeatable(closure));
    if (closure != nullptr) {
      // The side packet keeps the closure alive for the whole run.
      Callback2<const Packet&, const Packet&>* run = closure.get();
      callback_ = [run](const Packet& packet, const Packet& header) {
        run->Run(packet, header);
      };
    }
  }
  if (!callback_) return absl::InvalidArgumentError("callback is nullptr.");
  if (!cc->Inputs().HasTag("INPUT")) {
    return absl::InvalidArgumentError("No input stream connected.");
  }
  if (!cc->Inputs().HasTag("HEADER")) {
    return absl::InvalidArgumentError("No header stream connected.");
  }
  // A header on the INPUT stream takes precedence; the HEADER stream is used only while this stays
  // empty.
  const Packet& input_header = cc->Inputs().Get("INPUT", 0).Header();
  if (!input_header.IsEmpty()) header_packet_ = input_header;
  return absl::OkStatus();
}

absl::Status CallbackWithHeaderCalculator::Process(CalculatorContext* cc) {
  const Packet& input = cc->Inputs().Get("INPUT", 0).Value();
  const Packet& header = cc->Inputs().Get("HEADER", 0).Value();
  // Checked before the header is captured below. A HEADER packet at the same timestamp as the
  // first input therefore comes too late and fails here.
  if (!input.IsEmpty() && header_packet_.IsEmpty()) {
    return absl::UnknownError("Header not available!");
  }
  // Only the first header packet is kept; later ones are ignored.
  if (header_packet_.IsEmpty() && !header.IsEmpty()) header_packet_ = header;
  if (!input.IsEmpty()) callback_(input, header_packet_);
  return absl::OkStatus();
}
REGISTER_CALCULATOR(CallbackWithHeaderCalculator);

absl::Status KavemiInternalSidePacketToPacketStreamCalculator::GetContract(
    CalculatorContract* cc) {
  cc->InputSidePackets().Get("", 0).SetAny();
  cc->Outputs().Get("", 0).SetSameAs(&cc->InputSidePackets().Get("", 0));
  return absl::OkStatus();
}

absl::Status KavemiInternalSidePacketToPacketStreamCalculator::Open(
    CalculatorContext* cc) {
  OutputStreamShard& output = cc->Outputs().Get("", 0);
  // The whole output happens in Open: one packet at PostStream, then the stream is closed.
  output.AddPacket(cc->InputSidePackets().Get("", 0).At(Timestamp::PostStream()));
  output.Close();
  return absl::OkStatus();
}

absl::Status KavemiInternalSidePacketToPacketStreamCalculator::Process(
    CalculatorContext*) {
  // There is no per-input work. Any Process call only returns StatusStop().
  return StatusStop();
}
REGISTER_CALCULATOR(KavemiInternalSidePacketToPacketStreamCalculator);

}  // namespace tool
}  // namespace orvanta
