/*
 * Builds the callback side packet in two steps. FillExpectations checks the requested kind and
 * declares the packet type. CreatePacket then turns the options into a write function and wraps it
 * as a repeatable Callback1 that the packet owns.
 */
#include "framework/tool/callback_packet_factory.h"

#include <functional>
#include <memory>
#include <utility>

#include "framework/packet_factory.h"
#include "framework/tool/callback_packet_factory.pb.h"
#include "framework/tool/callback_target.h"
#include "thread/closure.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

using ::orvanta::Packet;
using PacketCallback = Callback1<const Packet&>;

}  // namespace

absl::Status CallbackPacketFactory::FillExpectations(
    const PacketFactoryOptions& extendable_options,
    orvanta::PacketType* output_side_packet) {
  const auto& options =
      extendable_options.GetExtension(CallbackPacketFactoryOptions::ext);
  // UNKNOWN, and any value other than the two supported kinds, is rejected before a type is
  // declared.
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
  // A bad pointer text or an unregistered target returns early and leaves the output packet
  // untouched.
  ASSIGN_OR_RETURN(std::function<void(const Packet&)> store,
                   orvanta::tool::CallbackFromOptions(options));
  // The callback is permanent so it survives being run many times; the packet then owns it through
  // unique_ptr.
  PacketCallback* callback =
      util::functional::NewPermanentCallback<const Packet&>(std::move(store));
  *output_side_packet = orvanta::AdoptAsUniquePtr(callback);
  return absl::OkStatus();
}

}  // namespace kavemi

REGISTER_PACKET_FACTORY(::kavemi::CallbackPacketFactory);
