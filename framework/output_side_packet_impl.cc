/*
 * Implements one node's output side packet. Initialize records the name and expected type, and
 * PrepareForRun installs the run's error callback and re-arms the single Set allowed per run. Set
 * validates the packet, stores it and pushes it to every mirror added through AddMirror. A failed
 * Set never returns its error to the calculator; the error goes to the callback, so PrepareForRun
 * must run before any Set in a run.
 */
#include "framework/output_side_packet_impl.h"

#include <utility>

#include "compat/log/check.h"
#include "util/task/status_builder.h"

namespace orvanta {

absl::Status OutputSidePacketImpl::Initialize(const std::string& name,
                                              const PacketType* packet_type) {
  name_ = name;
  packet_type_ = packet_type;
  return absl::OkStatus();
}

void OutputSidePacketImpl::PrepareForRun(
    std::function<void(absl::Status)> error_callback) {
  error_callback_ = std::move(error_callback);
  // Clearing only the flag re-arms Set while packet_ keeps its old value.
  initialized_ = false;
}

void OutputSidePacketImpl::AddMirror(
    InputSidePacketHandler* input_side_packet_handler, CollectionItemId id) {
  CHECK(input_side_packet_handler);
  mirrors_.push_back({input_side_packet_handler, id});
}

void OutputSidePacketImpl::Set(const Packet& packet) {
  absl::Status status = SetInternal(packet);
  if (!status.ok()) TriggerErrorCallback(status);
}

// The checks run in order: already set, empty, carrying a timestamp, wrong type. The first failure
// returns and leaves packet_, initialized_ and the mirrors untouched.
absl::Status OutputSidePacketImpl::SetInternal(const Packet& packet) {
  if (initialized_) {
    return util::AlreadyExistsErrorBuilder(ABSL_LOC)
           << "Output side packet \"" << name_ << "\" was already set.";
  }
  if (packet.IsEmpty()) {
    return util::InvalidArgumentErrorBuilder(ABSL_LOC)
           << "Empty packet set on output side packet \"" << name_ << "\".";
  }
  if (packet.Timestamp() != Timestamp::Unset()) {
    return util::InvalidArgumentErrorBuilder(ABSL_LOC)
           << "Output side packet \"" << name_ << "\" has a timestamp "
           << packet.Timestamp().DebugString() << ".";
  }
  absl::Status status = packet_type_->Validate(packet);
  if (!status.ok()) {
    return util::StatusBuilder(status, ABSL_LOC).UsePrependStyle()
           << "Packet type mismatch on calculator output side packet \""
           << name_ << "\": ";
  }
  // The packet is stored only after every check passes, so a second Set in the same run fails with
  // AlreadyExists.
  packet_ = packet;
  initialized_ = true;
  for (const Mirror& mirror : mirrors_) {
    mirror.input_side_packet_handler->Set(mirror.id, packet_);
  }
  return absl::OkStatus();
}

void OutputSidePacketImpl::TriggerErrorCallback(
    const absl::Status& status) const {
  // Aborts if Set fails before any PrepareForRun has supplied a callback.
  CHECK(error_callback_);
  error_callback_(status);
}

}  // namespace orvanta
