#include "framework/tool/callback_packet_factory.h"

#include <memory>
#include <vector>

#include "framework/packet_factory.h"
#include "framework/timestamp.h"
#include "framework/tool/callback_packet_factory.pb.h"
#include "framework/tool/callback_target.h"
#include "thread/closure.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

using ::orvanta::Packet;
using PacketCallback = Callback1<const Packet&>;

void CollectIntoVector(std::vector<Packet>* target, const Packet& packet) {
  target->push_back(packet);
}

void KeepPostStreamPacket(Packet* target, const Packet& packet) {
  if (packet.Timestamp() == orvanta::Timestamp::PostStream()) {
    *target = packet;
  }
}

}  // namespace

absl::Status CallbackPacketFactory::FillExpectations(
    const PacketFactoryOptions& extendable_options,
    orvanta::PacketType* output_side_packet) {
  const auto& options =
      extendable_options.GetExtension(CallbackPacketFactoryOptions::ext);
  if (options.type() != CallbackPacketFactoryOptions::VECTOR_PACKET &&
      options.type() != CallbackPacketFactoryOptions::POST_STREAM_PACKET) {
    return absl::InvalidArgumentError("Invalid type of callback to produce.");
  }
  output_side_packet->Set<std::unique_ptr<PacketCallback>>();
  return absl::OkStatus();
}

absl::Status CallbackPacketFactory::CreatePacket(
    const PacketFactoryOptions& extendable_options,
    orvanta::Packet* output_side_packet) {
  const auto& options =
      extendable_options.GetExtension(CallbackPacketFactoryOptions::ext);
  // The address is taken from the options only when library code registered
  // it as a target of this type: configurations that carry such addresses
  // are built by the library itself, and one coming from the host (or any
  // other outside source) must not make the callback write to memory of its
  // choosing.
  ASSIGN_OR_RETURN(void* address,
                   orvanta::tool::ParsePointerText(options.pointer()));
  PacketCallback* callback = nullptr;
  switch (options.type()) {
    case CallbackPacketFactoryOptions::POST_STREAM_PACKET: {
      RETURN_IF_ERROR(orvanta::tool::CheckCallbackTarget(
          address, orvanta::tool::CallbackTargetType::kPostStreamPacket));
      auto* target = static_cast<Packet*>(address);
      callback = util::functional::NewPermanentCallback<const Packet&>(
          [target](const Packet& packet) {
            KeepPostStreamPacket(target, packet);
          });
      break;
    }
    case CallbackPacketFactoryOptions::VECTOR_PACKET: {
      RETURN_IF_ERROR(orvanta::tool::CheckCallbackTarget(
          address, orvanta::tool::CallbackTargetType::kVectorPacket));
      auto* target = static_cast<std::vector<Packet>*>(address);
      callback = util::functional::NewPermanentCallback<const Packet&>(
          [target](const Packet& packet) { CollectIntoVector(target, packet); });
      break;
    }
    default:
      return absl::InvalidArgumentError("Invalid type to dump into.");
  }
  *output_side_packet = orvanta::AdoptAsUniquePtr(callback);
  return absl::OkStatus();
}

}  // namespace kavemi

REGISTER_PACKET_FACTORY(::kavemi::CallbackPacketFactory);
