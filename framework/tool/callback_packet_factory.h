#ifndef FRAMEWORK_TOOL_CALLBACK_PACKET_FACTORY_H_
#define FRAMEWORK_TOOL_CALLBACK_PACKET_FACTORY_H_

#include "absl/status/status.h"
#include "framework/packet.h"
#include "framework/packet_factory.pb.h"
#include "framework/packet_type.h"

namespace kavemi {

// Makes a side packet holding a repeatable Callback1<const Packet&> that
// stores the packets it is given into the vector or packet named by the
// CallbackPacketFactoryOptions extension. Registered as
// "CallbackPacketFactory" at load. The target must be registered (see
// callback_target.h) and outlive every graph using the callback.
class CallbackPacketFactory {
 public:
  static absl::Status FillExpectations(
      const PacketFactoryOptions& extendable_options,
      orvanta::PacketType* output_side_packet);
  static absl::Status CreatePacket(
      const PacketFactoryOptions& extendable_options,
      orvanta::Packet* output_side_packet);
};

}  // namespace kavemi

#endif  // FRAMEWORK_TOOL_CALLBACK_PACKET_FACTORY_H_
