/*
 * Reads the extent of the Vulkan image in each packet and sends its width and height as an int
 * pair at the same timestamp. If there is no input packet, nothing is sent. A packet holding a
 * null pointer fails the run.
 */
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "gpu/vulkan/vulkan_image.h"

namespace kavemi::nubrix {

// "VulkanImagePropertiesCalculator": the (width, height) a Vulkan image was
// created with. Touches no pixel and records no GPU work.
class VulkanImagePropertiesCalculator : public orvanta::api2::Node {
 public:
  static constexpr orvanta::api2::Input<std::shared_ptr<orvanta::VulkanImage>>
      kIn{"VULKAN_IMAGE"};
  static constexpr orvanta::api2::Output<std::pair<int, int>> kOutSize{"SIZE"};
  ORV_NODE_INTERFACE(VulkanImagePropertiesCalculator, kIn, kOutSize);

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // With no image at this timestamp, SIZE gets no packet either.
    if (kIn(cc).IsEmpty()) return absl::OkStatus();
    const std::shared_ptr<orvanta::VulkanImage>& image = *kIn(cc);
    if (image == nullptr) {
      return absl::InvalidArgumentError("VULKAN_IMAGE packet holds no image");
    }
    // Only width and height go out; the depth of the extent is dropped.
    const vk::Extent3D extent = image->extent();
    kOutSize(cc).Send(std::make_pair(static_cast<int>(extent.width),
                                     static_cast<int>(extent.height)));
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(VulkanImagePropertiesCalculator);

}  // namespace kavemi::nubrix
