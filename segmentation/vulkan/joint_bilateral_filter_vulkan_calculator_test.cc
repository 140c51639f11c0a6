/*
 * Runs JointBilateralFilterVulkanCalculator in a one-node graph with an RGBA guide and a mask, and
 * checks its output against the CPU reference and hand-built patterns. Filter uploads both images,
 * runs the node and returns the output image or the run's error, so tests can inspect pixels,
 * extents or failure messages. The cases cover agreement with the reference across formats and
 * options, the tap layout, the no-NaN rule for vanishing weights, output sizing and rejected
 * options.
 */
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "segmentation/vulkan/vulkan_effect_reference.h"
#include "segmentation/vulkan/vulkan_effect_test_util.h"

namespace hobrim_vandrix {
namespace {

using ::testing::HasSubstr;

// Builds a one-node config wiring guide to GUIDE and mask to IMAGE; the option text is placed
// inside the options extension, which the trailing braces close.
std::string FilterNode(const std::string& options) {
  return absl::StrCat(
      R"pb(
        node { calculator: "JointBilateralFilterVulkanCalculator"
               input_stream: "GUIDE:guide"
               input_stream: "IMAGE:mask"
               output_stream: "OUTPUT:out"
               options {
                 [hobrim_vandrix.JointBilateralFilterCalculatorOptions.ext] {
      )pb",
      options, "}}}");
}

class JointBilateralFilterTest : public VulkanEffectTest {
 protected:
  // The filtered mask of one frame, or the run's error.
  absl::StatusOr<ImagePtr> Filter(const std::string& options,
                                  const cv::Mat& guide, const cv::Mat& mask,
                                  vk::Format mask_format) {
    ASSIGN_OR_RETURN(ImagePtr guide_image,
                     Upload(guide, vk::Format::eR8G8B8A8Unorm));
    ASSIGN_OR_RETURN(ImagePtr mask_image, Upload(mask, mask_format));
    ASSIGN_OR_RETURN(
        std::vector<orvanta::Packet> out,
        RunNode(FilterNode(options), {{"guide", {ImagePacket(guide_image, 0)}},
                                      {"mask", {ImagePacket(mask_image, 0)}}}));
    // One packet at timestamp 0 on each input should give exactly one output.
    if (out.size() != 1) return absl::InternalError("Expected one output");
    return out[0].Get<ImagePtr>();
  }
};

TEST_F(JointBilateralFilterTest, MatchesTheFormula) {
  struct Case {
    std::string options;
    vk::Format mask_format;
    int space_radius;
    float step;
    float color_sigma;
  };
  // The mask is half the guide's size: the filter also resamples it.
  const cv::Mat guide = TestFrame({64, 36}, 1);
  const cv::Mat mask = TestMask({32, 18}, 2);
  // Each row pairs option text with the values the reference is given; for empty options those are
  // radius 0, step 1 and sigma 0, step 1 being the calculator's fallback.
  for (const Case& c :
       std::vector<Case>{{"", vk::Format::eR8Unorm, 0, 1.0f, 0.0f},
                         {"color_sigma: 0.05 space_radius: 4 step: 2.0",
                          vk::Format::eR8Unorm, 4, 2.0f, 0.05f},
                         {"color_sigma: 0.2 space_radius: 3 step: 2.0",
                          vk::Format::eR32Sfloat, 3, 2.0f, 0.2f},
                         {"color_sigma: 0.1 space_radius: 2",
                          vk::Format::eR32Sfloat, 2, 1.0f, 0.1f}}) {
    SCOPED_TRACE(c.options);
    auto output = Filter(c.options, guide, mask, c.mask_format);
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_EQ((*output)->format(), c.mask_format);
    auto result = Read(*output);
    ASSERT_TRUE(result.ok()) << result.status();
    // The reference filters what the GPU actually received: the mask quantized to 8 bits for R8,
    // and always the 8-bit guide, since the guide is uploaded as R8G8B8A8.
    const cv::Mat uploaded_mask = c.mask_format == vk::Format::eR8Unorm
                                      ? reference::QuantizeTo8Bits(mask)
                                      : mask;
    // guide.size() is the expected output size, because no sizing option is set.
    const cv::Mat expected = reference::JointBilateralFilter(
        reference::QuantizeTo8Bits(guide), uploaded_mask, guide.size(),
        c.space_radius, c.step, c.color_sigma);
    EXPECT_LE(MaxDifference(*result, expected), 2.0 / 255);
  }
}

// A lone 1 in a zero mask under a flat guide lands on exactly the output
// pixels whose taps reach it: the tap pattern itself.
TEST_F(JointBilateralFilterTest, TapsFollowRadiusAndStep) {
  const cv::Size size(15, 15);
  const cv::Mat guide(size, CV_32FC4, cv::Scalar(0.5, 0.5, 0.5, 1.0));
  cv::Mat mask = cv::Mat::zeros(size, CV_32F);
  mask.at<float>(7, 7) = 1.0f;
  // With step 2, radius 3 gives taps at odd offsets and radius 4 at even ones, including the
  // centre.
  for (const auto& [radius, taps] :
       std::vector<std::pair<int, std::vector<int>>>{{3, {-3, -1, 1, 3}},
                                                     {4, {-4, -2, 0, 2, 4}}}) {
    SCOPED_TRACE(radius);
    // Checks the reference's tap list first, so a mismatch further down points at the GPU rather
    // than at the expectation.
    EXPECT_EQ(reference::FilterTaps(radius, 2.0f),
              std::vector<float>(taps.begin(), taps.end()));
    auto output = Filter(absl::StrCat("space_radius: ", radius, " step: 2"),
                         guide, mask, vk::Format::eR32Sfloat);
    ASSERT_TRUE(output.ok()) << output.status();
    auto result = Read(*output);
    ASSERT_TRUE(result.ok()) << result.status();
    cv::Mat expected = cv::Mat::zeros(size, CV_8U);
    for (int i : taps) {
      // The output pixel at column 7 - i, row 7 - j reaches the 1 at (7, 7) through the tap with x
      // offset i and y offset j; four taps each way mark 16 pixels and five mark 25.
      for (int j : taps) expected.at<uint8_t>(7 - j, 7 - i) = 1;
    }
    // The smallest tap weight is above 0.003 of the total; a coordinate a
    // rounding off a texel centre leaks far less into a neighbour.
    const cv::Mat reached = *result > 0.002f;
    // Reached pixels must be exactly the expected set, and their count must be the square of the
    // tap count.
    EXPECT_EQ(cv::countNonZero(reached != (expected > 0)), 0);
    EXPECT_EQ(cv::countNonZero(reached),
              static_cast<int>(taps.size() * taps.size()));
  }
}

// With taps at -1 and 1 only, colour_sigma 0 and a guide whose every
// column differs from its neighbours, every weight vanishes: the mask stays
// as it is rather than becoming 0 / 0.
TEST_F(JointBilateralFilterTest, VanishingWeightsKeepTheMask) {
  // Columns alternate black and white, and every tap has an x offset of ±1, so each tap lands on
  // the opposite colour; with sigma 0 all weights vanish.
  cv::Mat guide(9, 9, CV_32FC4);
  for (int x = 0; x < 9; ++x) {
    guide.col(x).setTo(x % 2 == 0 ? cv::Scalar(0, 0, 0, 1)
                                  : cv::Scalar(1, 1, 1, 1));
  }
  const cv::Mat mask = TestMask({9, 9}, 6);
  auto output =
      Filter("space_radius: 1 step: 2", guide, mask, vk::Format::eR32Sfloat);
  ASSERT_TRUE(output.ok()) << output.status();
  auto result = Read(*output);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_TRUE(cv::checkRange(*result));  // no NaN
  // The edge columns reach their own colour again through the clamped edge.
  const cv::Rect inside(1, 0, 7, 9);
  EXPECT_LE(MaxDifference((*result)(inside), mask(inside)), 1e-6);
}

TEST_F(JointBilateralFilterTest, OutputSizeFollowsTheSizingOptions) {
  // The rows also show precedence: with max_resolution set, resolution 300 is ignored even though
  // it would shrink the frame.
  for (const auto& [options, guide_size, output_size] :
       std::vector<std::tuple<std::string, cv::Size, cv::Size>>{
           {"", {512, 288}, {512, 288}},
           {"max_resolution: 600", {512, 288}, {512, 288}},
           {"max_resolution: 600", {1920, 1080}, {1068, 600}},
           {"max_resolution: 600 resolution: 300", {512, 288}, {512, 288}},
           {"resolution: 600", {512, 288}, {1068, 600}},
           {"output_scale: 0.5", {512, 288}, {256, 144}}}) {
    SCOPED_TRACE(options);
    // The mask is fixed at 64 x 36 in every row, so the output size depends only on the guide and
    // the options.
    auto output = Filter(options, cv::Mat(guide_size, CV_32FC4, cv::Scalar(1)),
                         TestMask({64, 36}, 0), vk::Format::eR8Unorm);
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_EQ((*output)->extent(),
              vk::Extent3D(output_size.width, output_size.height, 1));
  }
}

TEST_F(JointBilateralFilterTest, RefusesBadOptionsAndMaskFormats) {
  const cv::Mat guide = TestFrame({16, 16}, 0);
  // Each entry is an option string plus text that the failure message must contain; a NaN colour
  // sigma fails the same check as -1.
  for (const auto& [options, text] :
       std::vector<std::pair<std::string, std::string>>{
           {"resolution: 0", "Resolution must be greater than 0."},
           {"output_scale: 0", "output_scale must be greater than 0."},
           {"max_resolution: -1", "Max resolution must be greater than 0."},
           {"color_sigma: -1", "shader_params.color_sigma >= 0"},
           {"color_sigma: nan", "shader_params.color_sigma >= 0"},
           {"space_radius: -1", "shader_params.space_radius >= 0"},
           {"step: 0", "shader_params.step > 0"},
           // No configuration makes the shader loop for ever.
           {"space_radius: 1000 step: 0.5",
            "Too many taps: space_radius 1000 at step 0.5 gives 2000 taps "
            "each way; at most 64"},
           {"space_radius: 2147483647",
            "Too many taps: space_radius 2147483647 at step 1"}}) {
    SCOPED_TRACE(options);
    auto output =
        Filter(options, guide, TestMask({16, 16}, 0), vk::Format::eR8Unorm);
    ASSERT_FALSE(output.ok());
    EXPECT_THAT(output.status().message(), HasSubstr(text));
  }
  // An RGBA mask passes Open and fails in Process because of its format.
  auto output =
      Filter("", guide, TestFrame({16, 16}, 1), vk::Format::eR8G8B8A8Unorm);
  ASSERT_FALSE(output.ok());
  EXPECT_THAT(output.status().message(),
              HasSubstr("Unexpected format for mask input: R8G8B8A8Unorm"));
}

}  // namespace
}  // namespace hobrim_vandrix
