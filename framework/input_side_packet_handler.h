#ifndef FRAMEWORK_INPUT_SIDE_PACKET_HANDLER_H_
#define FRAMEWORK_INPUT_SIDE_PACKET_HANDLER_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "framework/collection_item_id.h"
#include "framework/packet.h"
#include "framework/packet_set.h"
#include "framework/packet_type.h"

namespace orvanta {

// Collects one node's input side packets for a run: those known at run start
// at once, the others as the nodes producing them set them. Tells the node
// when the last one has arrived and whether they changed since the previous
// run. Set() may come from any node's thread; each slot has exactly one
// producer, and the count of missing packets is atomic so that exactly one
// thread runs the ready callback.
class InputSidePacketHandler {
 public:
  InputSidePacketHandler() = default;
  InputSidePacketHandler(const InputSidePacketHandler&) = delete;
  InputSidePacketHandler& operator=(const InputSidePacketHandler&) = delete;

  // Before a run, with no concurrent Set(). `input_side_packet_types` is
  // borrowed and must outlive the run. On failure nothing is stored but the
  // previous run's packets are kept as previous.
  absl::Status PrepareForRun(
      const PacketTypeSet* input_side_packet_types,
      const std::map<std::string, Packet>& all_side_packets,
      std::function<void()> input_side_packets_ready_callback,
      std::function<void(absl::Status)> error_callback);

  // Whether this run's packets are other objects than the previous run's.
  bool InputSidePacketsChanged() const;

  // A side packet produced during the run. Errors go to the error callback.
  void Set(CollectionItemId id, const Packet& packet);

  // Null before the first successful PrepareForRun.
  const PacketSet* InputSidePackets() const { return input_side_packets_.get(); }
  int MissingInputSidePacketCount() const {
    return missing_input_side_packet_count_.load(std::memory_order_acquire);
  }

 private:
  absl::Status SetInternal(CollectionItemId id, const Packet& packet);
  void TriggerErrorCallback(const absl::Status& status) const;

  const PacketTypeSet* input_side_packet_types_ = nullptr;
  std::unique_ptr<PacketSet> input_side_packets_;
  std::unique_ptr<PacketSet> prev_input_side_packets_;
  std::atomic<int> missing_input_side_packet_count_{0};
  std::function<void()> input_side_packets_ready_callback_;
  std::function<void(absl::Status)> error_callback_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_INPUT_SIDE_PACKET_HANDLER_H_
