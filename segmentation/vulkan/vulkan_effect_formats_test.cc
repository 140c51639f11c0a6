// The image formats the mask effects bind as storage images, on this
// device: each must support storage with the matching shader declaration,
// and sampling with linear filtering where the effects also sample it.

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gtest/gtest.h"
#include "segmentation/vulkan/vulkan_effect_test_util.h"

namespace hobrim_vandrix {
namespace {

// Reuses the effect fixture for its service, its uploads and its graph runner.
class VulkanEffectFormatsTest : public VulkanEffectTest {};

// The machine's device as one without extended storage image formats.
class NoExtendedFormatsContext : public orvanta::ForwardingVulkanContext {
 public:
  explicit NoExtendedFormatsContext(const orvanta::VulkanContext& real)
      : ForwardingVulkanContext(real), features_(real.GetFeatures()) {
    // Only this flag is cleared; every other query is forwarded to the real context.
    features_.shader_storage_image_extended_formats = false;
  }
  // A service created on this context sees the flag as false, while the real device still supports
  // the formats.
  const Features& GetFeatures() const override { return features_; }

 private:
  Features features_;
};

TEST_F(VulkanEffectFormatsTest, StorageAndFilteringOfTheEffectFormats) {
  const orvanta::VulkanContext& context = service_->GetContext();
  const vk::PhysicalDevice device = context.GetPhysicalDevice();
  // These are the device's own features, read around the fixture's context, so the test checks the
  // hardware.
  const vk::PhysicalDeviceFeatures features =
      device.getFeatures(context.GetDispatch());
  std::cout << "shaderStorageImageExtendedFormats: "
            << features.shaderStorageImageExtendedFormats << "\n";
  // r8 is an extended storage format.
  EXPECT_TRUE(features.shaderStorageImageExtendedFormats);
  // Each format must allow both storage and linear filtering with optimal tiling.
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

// The effects that write r8 storage images refuse to open on a device that
// cannot, instead of failing in the driver.
TEST_F(VulkanEffectFormatsTest, R8WritersNeedExtendedStorageFormats) {
  // The real device must support the formats, so that the refusal below can only come from the
  // override.
  EXPECT_TRUE(context_->GetFeatures().shader_storage_image_extended_formats);
  NoExtendedFormatsContext context(*context_);
  auto service = orvanta::VulkanService::Create(context);
  ASSERT_TRUE(service.ok()) << service.status();
  // Replacing service_ makes Upload, RunNode and the graph use the restricted context.
  service_ = *std::move(service);
  auto mask = Upload(TestMask({8, 8}, 0), vk::Format::eR8Unorm);
  auto guide = Upload(TestFrame({8, 8}, 0), vk::Format::eR8G8B8A8Unorm);
  ASSERT_TRUE(mask.ok() && guide.ok());
  const PacketsByStream mask_only = {{"mask", {ImagePacket(*mask, 0)}}};
  PacketsByStream with_guide = mask_only;
  with_guide["guide"] = {ImagePacket(*guide, 0)};
  // Each calculator gets a mask; the joint bilateral filter also gets a guide frame.
  for (const auto& [node, inputs] : std::vector<std::pair<std::string, PacketsByStream>>{
           {R"pb(node {
                  calculator: "GhostSuppressionVulkanCalculator"
                  input_stream: "IMAGE:mask"
                  output_stream: "OUTPUT:out"
                })pb", mask_only},
           {R"pb(node {
                  calculator: "JointBilateralFilterVulkanCalculator"
                  input_stream: "IMAGE:mask"
                  input_stream: "GUIDE:guide"
                  output_stream: "OUTPUT:out"
                })pb", with_guide},
           {R"pb(node {
                  calculator: "SegmentationMaskCombiningVulkanCalculator"
                  input_stream: "mask"
                  output_stream: "out"
                  options {
                    [hobrim_vandrix.SegmentationMaskCombiningVulkanCalculatorOptions
                         .ext] { mix_ratio: 0.5 }
                  }
                })pb", mask_only}}) {
    SCOPED_TRACE(node);
    auto out = RunNode(node, inputs);
    // Each node must fail when the graph opens with kFailedPrecondition, rather than fail later in
    // the driver.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_THAT(out.status().message(),
                ::testing::HasSubstr("The Vulkan device cannot write r8 "
                                     "storage images: "
                                     "shaderStorageImageExtendedFormats is "
                                     "not enabled"));
  }
  service_.reset();  // before the double goes
}

}  // namespace
}  // namespace hobrim_vandrix
