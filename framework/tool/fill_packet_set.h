#ifndef FRAMEWORK_TOOL_FILL_PACKET_SET_H_
#define FRAMEWORK_TOOL_FILL_PACKET_SET_H_

#include <map>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "framework/packet.h"
#include "framework/packet_set.h"
#include "framework/packet_type.h"

namespace orvanta {
namespace tool {

// A node's input side packets taken by name from `input_side_packets` and
// checked against `input_side_packet_types`. With `missing_packet_count`,
// absent names are only counted (they arrive later); without it they are
// errors. Every error of every slot is reported in one status.
absl::StatusOr<std::unique_ptr<PacketSet>> FillPacketSet(
    const PacketTypeSet& input_side_packet_types,
    const std::map<std::string, Packet>& input_side_packets,
    int* missing_packet_count);

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_FILL_PACKET_SET_H_
