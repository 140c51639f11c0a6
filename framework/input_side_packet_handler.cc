/*
 * Fills a node's input side packet set at run start from the graph's side packets, then lets
 * producing nodes fill the remaining slots one by one. PrepareForRun keeps the old set as the
 * previous one so InputSidePacketsChanged can compare holders. SetInternal validates each late
 * packet, rejects a second write and fires the ready callback when the atomic missing count
 * reaches zero; Set turns any failure into an error callback call.
 */
#include "framework/input_side_packet_handler.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "framework/tool/fill_packet_set.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace orvanta {

absl::Status InputSidePacketHandler::PrepareForRun(
    const PacketTypeSet* input_side_packet_types,
    const std::map<std::string, Packet>& all_side_packets,
    std::function<void()> input_side_packets_ready_callback,
    std::function<void(absl::Status)> error_callback) {
  // The move comes before the fill, so a failed fill leaves input_side_packets_ null and this
  // run's predecessor in prev.
  prev_input_side_packets_ = std::move(input_side_packets_);
  int missing_input_side_packet_count = 0;
  ASSIGN_OR_RETURN(input_side_packets_,
                   tool::FillPacketSet(*input_side_packet_types,
                                       all_side_packets,
                                       &missing_input_side_packet_count));
  // The release store pairs with the acquire load in MissingInputSidePacketCount.
  missing_input_side_packet_count_.store(missing_input_side_packet_count,
                                         std::memory_order_release);
  input_side_packet_types_ = input_side_packet_types;
  input_side_packets_ready_callback_ =
      std::move(input_side_packets_ready_callback);
  error_callback_ = std::move(error_callback);
  return absl::OkStatus();
}

bool InputSidePacketHandler::InputSidePacketsChanged() const {
  // With no set to compare, as on the first run, the packets count as changed.
  if (prev_input_side_packets_ == nullptr || input_side_packets_ == nullptr) {
    return true;
  }
  const tool::TagMap& tag_map = *input_side_packets_->TagMap();
  const tool::TagMap& prev_tag_map = *prev_input_side_packets_->TagMap();
  // Layouts must match before the same ids can index both sets.
  if (!tag_map.SameAs(prev_tag_map) || tag_map.Names() != prev_tag_map.Names()) {
    return true;
  }
  for (CollectionItemId id = input_side_packets_->BeginId();
       id < input_side_packets_->EndId(); ++id) {
    // The same object, not an equal value: a new packet may hold new data.
    if (packet_internal::GetHolder(input_side_packets_->Get(id)) !=
        packet_internal::GetHolder(prev_input_side_packets_->Get(id))) {
      return true;
    }
  }
  return false;
}

void InputSidePacketHandler::Set(CollectionItemId id, const Packet& packet) {
  absl::Status status = SetInternal(id, packet);
  if (!status.ok()) TriggerErrorCallback(status);
}

absl::Status InputSidePacketHandler::SetInternal(CollectionItemId id,
                                                 const Packet& packet) {
  // Once every packet is present the count is zero and any further Set fails here.
  RET_CHECK_GT(missing_input_side_packet_count_.load(), 0);
  Packet& slot = input_side_packets_->Get(id);
  if (!slot.IsEmpty()) {
    return util::AlreadyExistsErrorBuilder(ABSL_LOC)
           << "Input side packet with id " << id.value()
           << " was already set.";
  }
  absl::Status status = input_side_packet_types_->Get(id).Validate(packet);
  if (!status.ok()) {
    return util::StatusBuilder(status, ABSL_LOC).UsePrependStyle()
           << "Packet type mismatch on calculator input side packet with id "
           << id.value() << ": ";
  }
  slot = packet;
  // fetch_sub returns the old value, so only the Set taking 1 to 0 runs the callback: with 2
  // missing, the first sees 2, the second sees 1 and calls it.
  if (missing_input_side_packet_count_.fetch_sub(
          1, std::memory_order_acq_rel) == 1) {
    input_side_packets_ready_callback_();
  }
  return absl::OkStatus();
}

void InputSidePacketHandler::TriggerErrorCallback(
    const absl::Status& status) const {
  // Dies if PrepareForRun was given no error callback.
  CHECK(error_callback_);
  error_callback_(status);
}

}  // namespace orvanta
