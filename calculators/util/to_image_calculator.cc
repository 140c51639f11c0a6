/*
 * Turns one incoming image packet into an Image packet that shares the pixel storage rather than
 * copying it. UpdateContract demands exactly one connected input. Process checks IMAGE, then
 * IMAGE_CPU, then IMAGE_GPU: it forwards an Image as is, wraps an ImageFrame through Wrap, or
 * builds an Image around a GpuBuffer. An empty input packet produces no output.
 */
#include <memory>

#include "absl/status/status.h"
#include "framework/api2/node.h"
#include "framework/api2/packet.h"
#include "framework/api2/port.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "gpu/gpu_buffer.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {

// Wraps an image frame, a GPU buffer or an image into an Image without
// copying pixels.
class ToImageCalculator : public Node {
 public:
  static constexpr Input<OneOf<Image, ImageFrame, GpuBuffer>>::Optional kIn{
      "IMAGE"};
  static constexpr Input<ImageFrame>::Optional kInCpu{"IMAGE_CPU"};
  static constexpr Input<GpuBuffer>::Optional kInGpu{"IMAGE_GPU"};
  static constexpr Output<Image> kOut{"IMAGE"};
  ORV_NODE_INTERFACE(ToImageCalculator, kIn, kInCpu, kInGpu, kOut);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    // The check also fails when no input is connected, not only when several are.
    const int connected = kIn(cc).IsConnected() + kInCpu(cc).IsConnected() +
                          kInGpu(cc).IsConnected();
    if (connected != 1) {
      return absl::InternalError("Cannot have multiple inputs.");
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (kIn(cc).IsConnected()) {
      const auto& packet = kIn(cc);
      if (packet.IsEmpty()) return absl::OkStatus();
      if (packet.Has<Image>()) {
        kOut(cc).Send(packet);  // the same payload
      } else if (packet.Has<ImageFrame>()) {
        // As<ImageFrame> gives a typed packet, which Wrap copies to hold the frame's owner.
        kOut(cc).Send(Wrap(packet.As<ImageFrame>()));
      } else {
        kOut(cc).Send(Image(packet.Get<GpuBuffer>()));
      }
      return absl::OkStatus();
    }
    if (kInCpu(cc).IsConnected()) {
      if (kInCpu(cc).IsEmpty()) return absl::OkStatus();
      kOut(cc).Send(Wrap(kInCpu(cc)));
      return absl::OkStatus();
    }
    if (kInGpu(cc).IsConnected()) {
      if (kInGpu(cc).IsEmpty()) return absl::OkStatus();
      kOut(cc).Send(Image(*kInGpu(cc)));
      return absl::OkStatus();
    }
    return absl::InvalidArgumentError("No input found.");
  }

 private:
  // An image over the packet's frame; the image keeps the packet alive.
  static Image Wrap(const Packet<ImageFrame>& packet) {
    // The aliasing shared_ptr owns a copy of the packet but points at its frame, so the frame
    // stays valid while any copy of the returned Image exists. const_cast is needed because the
    // packet only exposes the frame as const.
    auto holder = std::make_shared<Packet<ImageFrame>>(packet);
    return Image(std::shared_ptr<ImageFrame>(
        holder, const_cast<ImageFrame*>(&holder->Get())));
  }
};
ORV_REGISTER_NODE(ToImageCalculator);

}  // namespace api2
}  // namespace orvanta
