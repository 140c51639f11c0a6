// The calculator registered as "CallbackPacketCalculator": its untagged
// output side packet is a std::function<void(const Packet&)> storing packets
// into the vector or packet named by CallbackPacketCalculatorOptions, which
// must be registered (see framework/tool/callback_target.h) and outlive the
// graph.

#include <functional>
#include <utility>

#include "calculators/internal/callback_packet_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet.h"
#include "framework/tool/callback_target.h"
#include "util/task/status_macros.h"

namespace orvanta {

using PacketCallback = std::function<void(const Packet&)>;

class CallbackPacketCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    const auto& options =
        cc->Options<kavemi::CallbackPacketCalculatorOptions>();
    if (options.type() != kavemi::CallbackPacketCalculatorOptions::VECTOR_PACKET &&
        options.type() !=
            kavemi::CallbackPacketCalculatorOptions::POST_STREAM_PACKET) {
      return absl::InvalidArgumentError("Invalid type of callback to produce.");
    }
    cc->OutputSidePackets().Get("", 0).Set<PacketCallback>();
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    const auto& options =
        cc->Options<kavemi::CallbackPacketCalculatorOptions>();
    ASSIGN_OR_RETURN(PacketCallback callback,
                     tool::CallbackFromOptions(options));
    cc->OutputSidePackets().Get("", 0).Set(
        MakePacket<PacketCallback>(std::move(callback)));
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext*) override {
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(CallbackPacketCalculator);

}  // namespace orvanta
