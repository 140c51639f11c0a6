/*
 * Emits a (width, height) pair on SIZE for each image packet, read from whichever one of three
 * optional inputs is connected. UpdateContract requires exactly one of them to be connected.
 * Process then tries the inputs in order and sends nothing at a timestamp where the connected
 * input has no packet.
 */
#include <utility>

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

// Reports each image's (width, height). A GPU buffer's size is read from its
// handle, so no GPU service is needed.
class ImagePropertiesCalculator : public Node {
 public:
  static constexpr Input<OneOf<Image, ImageFrame>>::Optional kIn{"IMAGE"};
  static constexpr Input<ImageFrame>::Optional kInCpu{"IMAGE_CPU"};
  static constexpr Input<GpuBuffer>::Optional kInGpu{"IMAGE_GPU"};
  static constexpr Output<std::pair<int, int>> kOut{"SIZE"};
  ORV_NODE_INTERFACE(ImagePropertiesCalculator, kIn, kInCpu, kInGpu, kOut);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    // Each IsConnected() counts as 0 or 1, so both no input and two inputs fail this check.
    RET_CHECK(kIn(cc).IsConnected() + kInCpu(cc).IsConnected() +
                  kInGpu(cc).IsConnected() ==
              1)
        << "One and only one of IMAGE, IMAGE_CPU and IMAGE_GPU input is "
           "expected.";
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    std::pair<int, int> size(0, 0);
    if (kIn(cc).IsConnected() && !kIn(cc).IsEmpty()) {
      // Visit calls the lambda that matches the packet's actual type, so IMAGE accepts an Image or
      // a plain ImageFrame.
      size = kIn(cc).Visit(
          [](const Image& image) {
            return std::make_pair(image.width(), image.height());
          },
          [](const ImageFrame& frame) {
            return std::make_pair(frame.Width(), frame.Height());
          });
    } else if (kInCpu(cc).IsConnected() && !kInCpu(cc).IsEmpty()) {
      size = {kInCpu(cc)->Width(), kInCpu(cc)->Height()};
    } else if (kInGpu(cc).IsConnected() && !kInGpu(cc).IsEmpty()) {
      size = {kInGpu(cc)->width(), kInGpu(cc)->height()};
    } else {
      // With no packet at this timestamp, the node returns without output and without an error.
      return absl::OkStatus();
    }
    kOut(cc).Send(size);
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(ImagePropertiesCalculator);

}  // namespace api2
}  // namespace orvanta
