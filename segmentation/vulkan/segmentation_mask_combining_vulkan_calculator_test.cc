#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/calculator_graph.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "segmentation/vulkan/vulkan_effect_reference.h"
#include "segmentation/vulkan/vulkan_effect_test_util.h"
#include "util/task/status_macros.h"

namespace hobrim_vandrix {
namespace {

using ::testing::HasSubstr;

std::string CombiningNode(const std::string& options) {
  return absl::StrCat(
      R"pb(
        node { calculator: "SegmentationMaskCombiningVulkanCalculator"
               input_stream: "in"
               output_stream: "out"
               options {
                 [hobrim_vandrix
                      .SegmentationMaskCombiningVulkanCalculatorOptions.ext] {
      )pb",
      options, "}}}");
}

class MaskCombiningTest : public VulkanEffectTest {};

// Frames at 0, 0.5 s, 1.000001 s and 1.000002 s: the first passes through as
// the very object it came as, the second is combined with it, the third
// comes after a longer gap and restarts the history, the fourth is combined
// with the third. Every output is read back only after all frames ran, so
// an image the calculator kept while the pool handed it out again would
// show.
TEST_F(MaskCombiningTest, CombinesWithHistoryAndRestartsAfterAGap) {
  const cv::Size size(17, 9);  // 2 x 1 work groups, partly outside
  const std::vector<int64_t> timestamps = {0, 500000, 1000001, 1000002};
  std::vector<cv::Mat> masks;
  for (size_t i = 0; i < timestamps.size(); ++i) {
    masks.push_back(TestMask(size, static_cast<int>(i)));
  }
  // Confident new values win, an uncertain one keeps the previous value.
  masks[1].at<float>(4, 3) = 0.0f;
  masks[1].at<float>(4, 4) = 1.0f;
  masks[1].at<float>(4, 5) = 0.5f;
  std::vector<ImagePtr> images;
  std::vector<orvanta::Packet> packets;
  for (size_t i = 0; i < timestamps.size(); ++i) {
    auto image = Upload(masks[i], vk::Format::eR32Sfloat);
    ASSERT_TRUE(image.ok()) << image.status();
    images.push_back(*image);
    packets.push_back(ImagePacket(*image, timestamps[i]));
  }

  auto out = RunNode(CombiningNode("mix_ratio: 1.0"), {{"in", packets}});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 4u);
  std::vector<ImagePtr> outputs;
  for (const orvanta::Packet& packet : *out) {
    outputs.push_back(packet.Get<ImagePtr>());
  }
  EXPECT_EQ(outputs[0], images[0]);
  EXPECT_EQ(outputs[2], images[2]);
  for (int i : {1, 3}) {
    SCOPED_TRACE(i);
    EXPECT_NE(outputs[i], images[i]);
    EXPECT_EQ(outputs[i]->format(), vk::Format::eR8Unorm);
    EXPECT_EQ(outputs[i]->extent(), images[i]->extent());
    auto result = Read(outputs[i]);
    ASSERT_TRUE(result.ok()) << result.status();
    const cv::Mat expected =
        reference::CombineMasks(masks[i], masks[i - 1], 1.0f);
    EXPECT_LE(MaxDifference(*result, expected), 2.0 / 255);
    if (i == 1) {
      EXPECT_NEAR(result->at<float>(4, 3), 0.0f, 1.0 / 255);
      EXPECT_NEAR(result->at<float>(4, 4), 1.0f, 1.0 / 255);
      EXPECT_NEAR(result->at<float>(4, 5), masks[0].at<float>(4, 5), 2.0 / 255);
    }
  }
}

// The history is the previous output, in R8, resampled when the new mask's
// size differs. Each output is read back and released at once, one frame at
// a time, so the service's pool recycles output images while the
// calculator keeps the last one: the kept history must never be handed out
// and overwritten.
TEST_F(MaskCombiningTest, KeptHistorySurvivesImageRecycling) {
  const std::vector<cv::Size> sizes = {{32, 18}, {32, 18}, {40, 24}, {40, 24},
                                       {40, 24}, {40, 24}, {40, 24}};
  orvanta::CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(orvanta::ParseGraph(
      "input_stream: \"in\" " + CombiningNode("mix_ratio: 0.6"))));
  std::vector<cv::Mat> results;
  std::vector<const orvanta::VulkanImage*> addresses;
  ASSERT_OK(graph.ObserveOutputStream(
      "out", [&](const orvanta::Packet& packet) -> absl::Status {
        const ImagePtr& image = packet.Get<ImagePtr>();
        addresses.push_back(image.get());
        ASSIGN_OR_RETURN(cv::Mat result, Read(image));
        results.push_back(result);
        return absl::OkStatus();
      }));
  ASSERT_OK(AddServices(graph));
  ASSERT_OK(graph.StartRun({}));
  std::vector<cv::Mat> masks;
  for (size_t i = 0; i < sizes.size(); ++i) {
    masks.push_back(TestMask(sizes[i], 10 + static_cast<int>(i)));
    auto image = Upload(masks.back(), vk::Format::eR8Unorm);
    ASSERT_TRUE(image.ok()) << image.status();
    ASSERT_OK(graph.AddPacketToInputStream(
        "in", ImagePacket(*std::move(image), 33333 * static_cast<int64_t>(i))));
    ASSERT_OK(graph.WaitUntilIdle());
  }
  ASSERT_OK(graph.CloseAllPacketSources());
  ASSERT_OK(graph.WaitUntilDone());
  ASSERT_EQ(results.size(), sizes.size());

  cv::Mat last = reference::QuantizeTo8Bits(masks[0]);
  bool recycled = false;
  for (size_t i = 1; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    const cv::Mat expected = reference::QuantizeTo8Bits(reference::CombineMasks(
        reference::QuantizeTo8Bits(masks[i]), last, 0.6f));
    EXPECT_LE(MaxDifference(results[i], expected), 2.0 / 255);
    last = expected;
    EXPECT_NE(addresses[i], addresses[i - 1]);
    for (size_t j = 1; j + 1 < i; ++j) recycled |= addresses[i] == addresses[j];
  }
  // The test saw the pool hand an earlier output out again.
  EXPECT_TRUE(recycled);
}

TEST_F(MaskCombiningTest, MixRatioZeroPassesEveryMaskThrough) {
  std::vector<orvanta::Packet> packets;
  std::vector<ImagePtr> images;
  for (int i = 0; i < 3; ++i) {
    auto image = Upload(TestMask({8, 8}, i), vk::Format::eR8Unorm);
    ASSERT_TRUE(image.ok());
    images.push_back(*image);
    packets.push_back(ImagePacket(*image, i * 1000));
  }
  auto out = RunNode(CombiningNode("mix_ratio: 0"), {{"in", packets}});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*out)[i].Get<ImagePtr>(), images[i]);
}

TEST_F(MaskCombiningTest, MixRatioOutsideTheUnitRangeFailsOpen) {
  for (const auto& [ratio, text] :
       std::vector<std::pair<std::string, std::string>>{
           {"1.5", "Invalid mix_ratio: 1.5"},
           {"-0.1", "Invalid mix_ratio: -0.1"},
           {"nan", "Invalid mix_ratio: nan"}}) {
    SCOPED_TRACE(ratio);
    auto image = Upload(TestMask({4, 4}, 0), vk::Format::eR8Unorm);
    ASSERT_TRUE(image.ok());
    auto out = RunNode(CombiningNode("mix_ratio: " + ratio),
                       {{"in", {ImagePacket(*image, 0)}}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_THAT(out.status().message(), HasSubstr(text));
  }
}

}  // namespace
}  // namespace hobrim_vandrix
