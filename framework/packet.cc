/*
 * Implements Packet's copy and move semantics, re-stamping, type checks and debug text, plus the
 * packet_internal helpers that wrap holders in packets or expose the shared holder. Copies share
 * the holder through shared_ptr. Moves transfer the holder and reset the source timestamp to
 * Unset, leaving the source empty and unstamped. The file ends by registering kavemi names for
 * Packet, Timestamp and containers of packets.
 */
#include "framework/packet.h"

#include <map>

namespace orvanta {
namespace packet_internal {

HolderBase::~HolderBase() = default;

// The shared_ptr adopts the raw holder; the timestamp stays at its default.
Packet Create(HolderBase* holder) {
  Packet result;
  result.holder_.reset(holder);
  return result;
}

// The holder may already be shared with other packets; the payload is not copied.
Packet Create(std::shared_ptr<HolderBase> holder, Timestamp timestamp) {
  Packet result;
  result.holder_ = std::move(holder);
  result.timestamp_ = timestamp;
  return result;
}

const HolderBase* GetHolder(const Packet& packet) {
  return packet.holder_.get();
}

const std::shared_ptr<HolderBase>& GetHolderShared(const Packet& packet) {
  return packet.holder_;
}

// Leaves the packet empty while its timestamp stays as it was.
std::shared_ptr<HolderBase> GetHolderShared(Packet&& packet) {
  return std::move(packet.holder_);
}

}  // namespace packet_internal

// Copies and moves happen several times per packet and node: no logging.
Packet::Packet(const Packet& other)
    : holder_(other.holder_), timestamp_(other.timestamp_) {}

Packet::Packet(Packet&& other) noexcept {
  holder_ = std::move(other.holder_);
  // The source ends unstamped as well as empty.
  timestamp_ = std::exchange(other.timestamp_, ::orvanta::Timestamp::Unset());
}

Packet& Packet::operator=(const Packet& other) {
  // Self-assignment leaves the packet unchanged.
  if (this != &other) {
    holder_ = other.holder_;
    timestamp_ = other.timestamp_;
  }
  return *this;
}

Packet& Packet::operator=(Packet&& other) noexcept {
  // The guard makes self-move a no-op instead of a reset.
  if (this != &other) {
    holder_ = std::move(other.holder_);
    timestamp_ = std::exchange(other.timestamp_, ::orvanta::Timestamp::Unset());
  }
  return *this;
}

// The copy bumps the reference count and only the timestamp differs.
Packet Packet::At(class Timestamp timestamp) const& {
  Packet result(*this);
  result.timestamp_ = timestamp;
  return result;
}

// Re-stamps in place and moves out, so the holder's count is untouched.
Packet Packet::At(class Timestamp timestamp) && {
  timestamp_ = timestamp;
  return std::move(*this);
}

absl::Status Packet::ValidateAsType(TypeId type_id) const {
  // An empty packet gives an Internal error, distinct from the InvalidArgument of a type mismatch.
  if (holder_ == nullptr) {
    return absl::InternalError(absl::StrCat(
        "Expected a Packet of type: ", KavemiTypeStringOrDemangled(type_id),
        ", but received an empty Packet."));
  }
  // Only an exact TypeId match passes; related types do not.
  if (holder_->GetTypeId() == type_id) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "The Packet stores \"", holder_->DebugTypeName(), "\", but \"",
      KavemiTypeStringOrDemangled(type_id), "\" was requested."));
}

TypeId Packet::GetTypeId() const {
  // Aborts on an empty packet; ValidateAsType is the non-aborting check.
  CHECK(holder_);
  return holder_->GetTypeId();
}

std::string Packet::DebugTypeName() const {
  return holder_ == nullptr ? "{empty}" : holder_->DebugTypeName();
}

std::string Packet::RegisteredTypeName() const {
  return holder_ == nullptr ? "" : holder_->RegisteredTypeName();
}

std::string Packet::DebugString() const {
  // An empty packet reads "... with timestamp: <ts> and no data".
  std::string result =
      absl::StrCat("kavemi::Packet with timestamp: ", timestamp_.DebugString());
  if (holder_ == nullptr) {
    absl::StrAppend(&result, " and no data");
  } else {
    absl::StrAppend(&result, " and type: ", holder_->DebugTypeName());
  }
  return result;
}

const google::protobuf::MessageLite* Packet::GetProtoMessageLite() const {
  return holder_ == nullptr ? nullptr : holder_->GetProtoMessageLite();
}

std::ostream& operator<<(std::ostream& os, const Packet& packet) {
  return os << packet.DebugString();
}

// Payload type names known to every graph.
using PacketPair = std::pair<Packet, Packet>;
using PacketMap = std::map<std::string, Packet>;
// Registers these types under their kavemi names so they can be looked up by those names.
KAVEMI_REGISTER_TYPE(::orvanta::Packet, "::kavemi::Packet", nullptr, nullptr);
KAVEMI_REGISTER_TYPE(::std::vector<::orvanta::Packet>,
                     "::std::vector<::kavemi::Packet>", nullptr, nullptr);
KAVEMI_REGISTER_TYPE(::orvanta::Timestamp, "::kavemi::Timestamp", nullptr,
                     nullptr);
KAVEMI_REGISTER_TYPE(PacketPair,
                     "::std::pair<::kavemi::Packet,::kavemi::Packet>", nullptr,
                     nullptr);
KAVEMI_REGISTER_TYPE(PacketMap, "::std::map<std::string,::kavemi::Packet>",
                     nullptr, nullptr);

}  // namespace orvanta
