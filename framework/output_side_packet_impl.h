#ifndef FRAMEWORK_OUTPUT_SIDE_PACKET_IMPL_H_
#define FRAMEWORK_OUTPUT_SIDE_PACKET_IMPL_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/collection_item_id.h"
#include "framework/input_side_packet_handler.h"
#include "framework/output_side_packet.h"
#include "framework/packet.h"
#include "framework/packet_type.h"

namespace orvanta {

// One output side packet of a node: set once per run by the calculator and
// forwarded to every node that reads it. Used by the node's thread.
class OutputSidePacketImpl : public OutputSidePacket {
 public:
  // A reading node's handler (borrowed) and the side packet's id there.
  struct Mirror {
    InputSidePacketHandler* input_side_packet_handler;
    CollectionItemId id;
  };

  OutputSidePacketImpl() = default;

  // `packet_type` is borrowed and must outlive this object.
  absl::Status Initialize(const std::string& name,
                          const PacketType* packet_type);
  // Allows one Set() in the coming run. The last run's packet stays until
  // then.
  void PrepareForRun(std::function<void(absl::Status)> error_callback);

  void AddMirror(InputSidePacketHandler* input_side_packet_handler,
                 CollectionItemId id);

  // Errors go to the run's error callback; a rejected packet is not kept.
  void Set(const Packet& packet) override;

  const Packet& GetPacket() const { return packet_; }

 private:
  absl::Status SetInternal(const Packet& packet);
  void TriggerErrorCallback(const absl::Status& status) const;

  std::string name_;
  const PacketType* packet_type_ = nullptr;
  std::function<void(absl::Status)> error_callback_;
  Packet packet_;
  bool initialized_ = false;  // set in this run
  std::vector<Mirror> mirrors_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_OUTPUT_SIDE_PACKET_IMPL_H_
