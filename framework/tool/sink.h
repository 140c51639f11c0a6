#ifndef FRAMEWORK_TOOL_SINK_H_
#define FRAMEWORK_TOOL_SINK_H_

#include <functional>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet.h"
#include "thread/closure.h"

namespace orvanta {
namespace tool {

// Side packet types of the host callbacks below. The old-style closures must
// be repeatable: they stay owned by their side packets and run many times.
using PacketCallback = std::function<void(const Packet&)>;
using VectorPacketCallback = std::function<void(const std::vector<Packet>&)>;
using HeaderCallback = std::function<void(const Packet&, const Packet&)>;
using OldPacketCallback = std::unique_ptr<Callback1<const Packet&>>;
using OldHeaderCallback =
    std::unique_ptr<Callback2<const Packet&, const Packet&>>;

// Hands every packet of its untagged input to the host: side packet
// "CALLBACK" (PacketCallback), else "VECTOR_CALLBACK" (VectorPacketCallback,
// every untagged input at once, in index order, empty packets included),
// else the untagged side packet 0 (OldPacketCallback). With the bool side
// packet "OBSERVE_TIMESTAMP_BOUNDS" (which must be true) the callback also
// sees bound-only invocations, as empty packets. Registered as
// "CallbackCalculator".
class CallbackCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  PacketCallback callback_;
  VectorPacketCallback vector_callback_;
};

// Hands every "INPUT" packet to the host together with the header: the
// "INPUT" stream header, else the first "HEADER" packet, which must arrive
// before the first input packet. Callback: side packet "CALLBACK"
// (HeaderCallback), or the untagged side packet 0 (OldHeaderCallback) when
// the side packets are untagged. Registered as "CallbackWithHeaderCalculator".
class CallbackWithHeaderCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  HeaderCallback callback_;
  Packet header_packet_;
};

// Emits its untagged side packet once, at Timestamp::PostStream(), on its
// untagged output stream, then closes. Registered as
// "KavemiInternalSidePacketToPacketStreamCalculator".
class KavemiInternalSidePacketToPacketStreamCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_SINK_H_
