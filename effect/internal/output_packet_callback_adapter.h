#ifndef EFFECT_INTERNAL_OUTPUT_PACKET_CALLBACK_ADAPTER_H_
#define EFFECT_INTERNAL_OUTPUT_PACKET_CALLBACK_ADAPTER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "framework/packet.h"
#include "framework/timestamp.h"

namespace ombrix::effect::internal {

// Delivers output packets in increasing timestamp order while two graphs
// produce them: packets above the lowest barrier are held per barrier range
// until that barrier is removed. At most `max_queue_size` packets are held;
// beyond that the oldest held packet (or the new one) goes to the overflow
// callback. Any thread may call; callbacks run on the calling thread after
// the adapter's lock is released.
class OutputPacketCallbackAdapter {
 public:
  using PacketCallback = std::function<void(const orvanta::Packet&)>;

  // Empty callbacks do nothing. `max_queue_size` must be 0 or more.
  static std::unique_ptr<OutputPacketCallbackAdapter> Make(
      int32_t max_queue_size, const PacketCallback& output_callback,
      const PacketCallback& overflow_callback);

  // Held packets are released without being delivered.
  virtual ~OutputPacketCallbackAdapter() = default;

  virtual absl::Status EnqueueOutputPacket(const orvanta::Packet& packet) = 0;
  // Each barrier must be above every packet accepted so far and above every
  // barrier added since the last reset.
  virtual absl::Status AddBarrierTimestampBound(
      const orvanta::Timestamp& bound) = 0;
  // Only the smallest barrier may be removed; its held packets are delivered.
  virtual absl::Status RemoveBarrierTimestampBound(
      const orvanta::Timestamp& bound) = 0;
  // Delivers every held packet in range order and forgets all barriers and
  // timestamps.
  virtual void FlushAndReset() = 0;
};

}  // namespace ombrix::effect::internal

#endif  // EFFECT_INTERNAL_OUTPUT_PACKET_CALLBACK_ADAPTER_H_
