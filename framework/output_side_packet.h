#ifndef FRAMEWORK_OUTPUT_SIDE_PACKET_H_
#define FRAMEWORK_OUTPUT_SIDE_PACKET_H_

#include "framework/collection.h"
#include "framework/packet.h"

namespace orvanta {

// What a calculator sees of one of its output side packets: set once per
// run. Errors go to the node, not to the caller.
class OutputSidePacket {
 public:
  OutputSidePacket() = default;
  OutputSidePacket(const OutputSidePacket&) = delete;
  OutputSidePacket& operator=(const OutputSidePacket&) = delete;
  virtual ~OutputSidePacket() = default;

  virtual void Set(const Packet& packet) = 0;
};

// A node's output side packets; the entries belong to the graph.
using OutputSidePacketSet =
    internal::Collection<OutputSidePacket,
                         internal::CollectionStorage::kStorePointer>;

}  // namespace orvanta

#endif  // FRAMEWORK_OUTPUT_SIDE_PACKET_H_
