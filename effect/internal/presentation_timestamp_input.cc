/*
 * Builds a GraphInput that, on each tick, sends the presentation timestamp that came with the tick
 * on one named stream. The timestamp is packed as an orvanta::Timestamp packet and stamped with
 * the tick's own timestamp. A tick that brings no timestamp, or brings the multistream form, fails
 * instead of sending anything.
 */
#include "effect/internal/presentation_timestamp_input.h"

#include <optional>

#include "util/task/status_macros.h"

namespace ombrix::effect::internal {
namespace {

class EffectProtoPresentationTimestampGraphInputImpl : public GraphInput {
 public:
  explicit EffectProtoPresentationTimestampGraphInputImpl(
      std::string stream_name)
      : stream_name_(std::move(stream_name)) {}

  // There is no state to set up, since every packet is built from the arguments of GetPackets.
  void PrepareInputToStartRecording() override {}

  absl::Status GetPackets(const orvanta::Timestamp& timestamp,
                          const PresentationTimestamps& presentation_timestamps,
                          GraphInputPackets* output) override {
    // Only the single-optional alternative of the variant is accepted, so any other alternative
    // gives a null pointer here.
    const auto* timestamp_optional =
        std::get_if<std::optional<orvanta::Timestamp>>(
            &presentation_timestamps);
    if (timestamp_optional == nullptr) {
      return absl::InternalError(
          "Incompatible multistream presenation timestamp data supplied");
    }
    // Holding the right alternative is not enough: if the optional is empty, the tick fails and
    // nothing is written to output.
    RET_CHECK(timestamp_optional->has_value())
        << "Presentation timestamp requested for stream: " << stream_name_
        << " but none was provided";
    (*output)[stream_name_] =
        orvanta::MakePacket<orvanta::Timestamp>(**timestamp_optional)
            .At(timestamp);
    return absl::OkStatus();
  }

 private:
  const std::string stream_name_;
};

}  // namespace

std::unique_ptr<GraphInput> MakePresentationTimestampGraphInputForEffectProtoEffect(
    const std::string& stream_name) {
  return std::make_unique<EffectProtoPresentationTimestampGraphInputImpl>(
      stream_name);
}

}  // namespace ombrix::effect::internal
