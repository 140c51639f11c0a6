/*
 * Builds a node's input side packet set from a graph-wide map of named packets. Each slot of the
 * type set is looked up by the name its tag map gives it, copied in, and validated against the
 * slot's expected type. Errors are collected instead of returned at the first one, so one combined
 * status lists every missing or mistyped slot.
 */
#include "framework/tool/fill_packet_set.h"

#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/tool/status_util.h"
#include "util/task/status_builder.h"

namespace orvanta {
namespace tool {

absl::StatusOr<std::unique_ptr<PacketSet>> FillPacketSet(
    const PacketTypeSet& input_side_packet_types,
    const std::map<std::string, Packet>& input_side_packets,
    int* missing_packet_count) {
  // Reset first so the count starts at zero whatever the caller's variable held before.
  if (missing_packet_count != nullptr) *missing_packet_count = 0;
  std::vector<absl::Status> errors;
  auto packet_set =
      std::make_unique<PacketSet>(input_side_packet_types.TagMap());
  const std::vector<std::string>& names =
      input_side_packet_types.TagMap()->Names();
  for (CollectionItemId id = input_side_packet_types.BeginId();
       id < input_side_packet_types.EndId(); ++id) {
    const std::string& name = names[id.value()];
    auto it = input_side_packets.find(name);
    if (it == input_side_packets.end()) {
      if (missing_packet_count != nullptr) {
        ++(*missing_packet_count);
      } else {
        errors.push_back(util::InvalidArgumentErrorBuilder(ABSL_LOC)
                         << "Missing input side packet: " << name);
      }
      continue;
    }
    // The packet is stored before validation; on any error the whole set is dropped and only the
    // status is returned.
    packet_set->Get(id) = it->second;
    absl::Status status = input_side_packet_types.Get(id).Validate(it->second);
    if (!status.ok()) {
      const auto [tag, index] =
          input_side_packet_types.TagMap()->TagAndIndexFromId(id);
      errors.push_back(util::StatusBuilder(status, ABSL_LOC).UsePrependStyle()
                       << "Packet \"" << name << "\" with tag \"" << tag
                       << "\" and index " << index << " failed validation.  ");
    }
  }
  if (!errors.empty()) return CombinedStatus("FillPacketSet failed:", errors);
  return packet_set;
}

}  // namespace tool
}  // namespace orvanta
