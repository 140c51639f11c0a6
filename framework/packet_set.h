#ifndef FRAMEWORK_PACKET_SET_H_
#define FRAMEWORK_PACKET_SET_H_

#include "framework/collection.h"
#include "framework/packet.h"

namespace orvanta {

// Side packets by port: one empty, unstamped packet per id to begin with.
using PacketSet = internal::Collection<Packet>;

}  // namespace orvanta

#endif  // FRAMEWORK_PACKET_SET_H_
