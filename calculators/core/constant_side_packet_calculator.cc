// Turns constants written in the node options into output side packets, so
// that a graph can feed fixed values to other nodes without host side
// packets. Registered as "ConstantSidePacketCalculator".

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "calculators/core/constant_side_packet_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/collection_item_id.h"
#include "framework/formats/body_rig.pb.h"
#include "framework/formats/classification.pb.h"
#include "framework/formats/landmark.pb.h"
#include "framework/formats/matrix_data.pb.h"
#include "framework/formats/time_series_header.pb.h"
#include "framework/packet.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Tag of every output side packet; entries are matched to the options' `packet` entries by their
// index within this tag.
constexpr char kPacketTag[] = "PACKET";

using ConstantSidePacket =
    kavemi::ConstantSidePacketCalculatorOptions::ConstantSidePacket;

// Returned for a `packet` entry with no value set, which fails both GetContract and Open for that
// entry.
absl::Status NoValueError() {
  return absl::InvalidArgumentError(
      "None of supported values were specified in options.");
}

// Calls `visit` with the value that `packet` holds, typed as its payload.
template <typename Visitor>
absl::Status VisitValue(const ConstantSidePacket& packet, Visitor&& visit) {
  // Dispatches on the oneof case. Scalars are built by braced init of the exact type, so the
  // packet's type matches what GetContract declares: an int64_value becomes int64_t, not int.
  // Message values are passed by const reference.
  switch (packet.value_case()) {
    case ConstantSidePacket::kIntValue:
      return visit(int{packet.int_value()});
    case ConstantSidePacket::kFloatValue:
      return visit(float{packet.float_value()});
    case ConstantSidePacket::kBoolValue:
      return visit(bool{packet.bool_value()});
    case ConstantSidePacket::kStringValue:
      return visit(packet.string_value());
    case ConstantSidePacket::kUint64Value:
      return visit(uint64_t{packet.uint64_value()});
    case ConstantSidePacket::kClassificationListValue:
      return visit(packet.classification_list_value());
    case ConstantSidePacket::kLandmarkListValue:
      return visit(packet.landmark_list_value());
    case ConstantSidePacket::kJointListValue:
      return visit(packet.joint_list_value());
    case ConstantSidePacket::kDoubleValue:
      return visit(double{packet.double_value()});
    case ConstantSidePacket::kTimeSeriesHeaderValue:
      return visit(packet.time_series_header_value());
    case ConstantSidePacket::kInt64Value:
      return visit(int64_t{packet.int64_value()});
    case ConstantSidePacket::kMatrixDataValue:
      return visit(packet.matrix_data_value());
    // An entry with no value falls through to the error below.
    case ConstantSidePacket::VALUE_NOT_SET:
      break;
  }
  return NoValueError();
}

// Strips const and reference from the visitor's deduced parameter, so `const int&` yields `int` as
// the packet type.
template <typename T>
using ValueType = std::remove_cvref_t<T>;

}  // namespace

class ConstantSidePacketCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    const auto& options =
        cc->Options<kavemi::ConstantSidePacketCalculatorOptions>();
    // The counts must match exactly. Two entries with one PACKET output fail here, and so does the
    // reverse.
    RET_CHECK_EQ(cc->OutputSidePackets().NumEntries(kPacketTag),
                 options.packet_size())
        << "Number of output side packets has to be same as number of "
           "packets configured in options.";
    // `index` walks the options entries alongside the output ids, so PACKET:0 gets packet(0) and
    // PACKET:1 gets packet(1).
    int index = 0;
    for (CollectionItemId id = cc->OutputSidePackets().BeginId(kPacketTag);
         id != cc->OutputSidePackets().EndId(kPacketTag); ++id, ++index) {
      PacketType& type = cc->OutputSidePackets().Get(id);
      // Declares each output's type from the value's case only; the value itself is not used until
      // Open.
      RETURN_IF_ERROR(VisitValue(options.packet(index), [&](const auto& value) {
        type.Set<ValueType<decltype(value)>>();
        return absl::OkStatus();
      }));
    }
    return absl::OkStatus();
  }

  // Every side packet is set at Open, walking outputs in the same order as GetContract so each id
  // gets the entry whose type it declared.
  absl::Status Open(CalculatorContext* cc) override {
    const auto& options =
        cc->Options<kavemi::ConstantSidePacketCalculatorOptions>();
    int index = 0;
    for (CollectionItemId id = cc->OutputSidePackets().BeginId(kPacketTag);
         id != cc->OutputSidePackets().EndId(kPacketTag); ++id, ++index) {
      auto& side_packet = cc->OutputSidePackets().Get(id);
      RETURN_IF_ERROR(VisitValue(options.packet(index), [&](const auto& value) {
        // Builds a packet of the exact type declared in GetContract from the option's value.
        side_packet.Set(MakePacket<ValueType<decltype(value)>>(value));
        return absl::OkStatus();
      }));
    }
    return absl::OkStatus();
  }

  // The contract declares no input streams, so there is no per-timestamp work.
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(ConstantSidePacketCalculator);

}  // namespace orvanta
