// The image formats the mask effects bind as storage images, on this
// device: each must support storage with the matching shader declaration,
// and sampling with linear filtering where the effects also sample it.

#include <iostream>
#include <vector>

#include "gtest/gtest.h"
#include "segmentation/vulkan/vulkan_effect_test_util.h"

namespace hobrim_vandrix {
namespace {

class VulkanEffectFormatsTest : public VulkanEffectTest {};

TEST_F(VulkanEffectFormatsTest, StorageAndFilteringOfTheEffectFormats) {
  const orvanta::VulkanContext& context = service_->GetContext();
  const vk::PhysicalDevice device = context.GetPhysicalDevice();
  const vk::PhysicalDeviceFeatures features =
      device.getFeatures(context.GetDispatch());
  std::cout << "shaderStorageImageExtendedFormats: "
            << features.shaderStorageImageExtendedFormats << "\n";
  // r8 is an extended storage format.
  EXPECT_TRUE(features.shaderStorageImageExtendedFormats);
  for (const vk::Format format : {vk::Format::eR8Unorm, vk::Format::eR32Sfloat,
                                  vk::Format::eR8G8B8A8Unorm}) {
    const vk::FormatFeatureFlags optimal =
        device.getFormatProperties(format, context.GetDispatch())
            .optimalTilingFeatures;
    std::cout << vk::to_string(format) << ": " << vk::to_string(optimal)
              << "\n";
    EXPECT_TRUE(optimal & vk::FormatFeatureFlagBits::eStorageImage)
        << vk::to_string(format);
    EXPECT_TRUE(optimal & vk::FormatFeatureFlagBits::eSampledImageFilterLinear)
        << vk::to_string(format);
  }
}

}  // namespace
}  // namespace hobrim_vandrix
