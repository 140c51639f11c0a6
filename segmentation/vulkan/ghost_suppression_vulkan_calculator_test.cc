/*
 * Runs GhostSuppressionVulkanCalculator in a one-node graph on uploaded masks and compares its R8
 * output with the CPU reference. Suppress is the shared path: it uploads in the requested format,
 * runs the node, checks for one R8 output of the input's size and reads it back. The cases cover
 * both mask formats with several radii and thresholds, a worked fade of a lone pixel, and the
 * errors for bad options and mask formats.
 */
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "segmentation/vulkan/vulkan_effect_reference.h"
#include "segmentation/vulkan/vulkan_effect_test_util.h"

namespace hobrim_vandrix {
namespace {

using ::testing::HasSubstr;

// Wraps option text in a node config that feeds the mask stream into IMAGE and reads OUTPUT; the
// caller's text goes inside the extension block, which the trailing braces close.
std::string GhostNode(const std::string& options) {
  return absl::StrCat(R"pb(
                        node {
                          calculator: "GhostSuppressionVulkanCalculator"
                          input_stream: "IMAGE:mask"
                          output_stream: "OUTPUT:out"
                          options {
                            [kavemi.GhostSuppressionCalculatorOptions.ext] {
                      )pb",
                      options, "}}}");
}

class GhostSuppressionTest : public VulkanEffectTest {
 protected:
  // Returns an error rather than failing the test, so callers can assert on the status when
  // options are bad.
  absl::StatusOr<cv::Mat> Suppress(const std::string& options,
                                   const cv::Mat& mask, vk::Format format) {
    ASSIGN_OR_RETURN(ImagePtr image, Upload(mask, format));
    ASSIGN_OR_RETURN(
        std::vector<orvanta::Packet> out,
        RunNode(GhostNode(options), {{"mask", {ImagePacket(image, 0)}}}));
    // Exactly one packet is expected for the one input packet at timestamp 0.
    if (out.size() != 1) return absl::InternalError("Expected one output");
    const ImagePtr& output = out[0].Get<ImagePtr>();
    if (output->format() != vk::Format::eR8Unorm ||
        output->extent() != image->extent()) {
      return absl::InternalError("Expected an R8 mask of the input's size");
    }
    return Read(output);
  }
};

TEST_F(GhostSuppressionTest, MatchesTheFormula) {
  struct Case {
    vk::Format format;
    int radius;
    float min_confidence;
    float min_coverage;
  };
  // Border pixels hold confident values: the window replicates them.
  const cv::Mat mask = TestMask({37, 21}, 3);
  // Radius 0 shrinks the window to the pixel alone; each case is checked against the reference
  // computed from the same options.
  for (const Case& c :
       std::vector<Case>{{vk::Format::eR8Unorm, 4, 0.7f, 0.9f},
                         {vk::Format::eR32Sfloat, 4, 0.7f, 0.9f},
                         {vk::Format::eR32Sfloat, 2, 0.3f, 0.5f},
                         {vk::Format::eR8Unorm, 0, 0.5f, 0.9f},
                         // No suppression at all.
                         {vk::Format::eR8Unorm, 3, 0.7f, 0.0f}}) {
    SCOPED_TRACE(absl::StrCat(vk::to_string(c.format), " r ", c.radius,
                              " coverage ", c.min_coverage));
    auto result = Suppress(absl::StrCat("space_radius: ", c.radius,
                                        " min_confidence: ", c.min_confidence,
                                        " min_coverage: ", c.min_coverage),
                           mask, c.format);
    ASSERT_TRUE(result.ok()) << result.status();
    const bool r8 = c.format == vk::Format::eR8Unorm;
    // For R8 the reference starts from the mask as the GPU sees it after 8-bit upload, and the r8
    // flag makes the reference keep the ratio at 8 bits.
    const cv::Mat input = r8 ? reference::QuantizeTo8Bits(mask) : mask;
    const cv::Mat expected = reference::SuppressGhosts(
        input, c.radius, c.min_confidence, c.min_coverage, r8);
    EXPECT_LE(MaxDifference(*result, expected), 2.0 / 255);
    // With min_coverage 0 the mask is expected to come back unchanged, up to one 8-bit level.
    if (c.min_coverage == 0.0f) {
      EXPECT_LE(MaxDifference(*result, input), 1.0 / 255);
    }
  }
}

// With r = 4, 0.7 and 0.9: a fully confident 9 x 9 block keeps its centre,
// a lone confident pixel (coverage 1/81) is scaled by about 0.00056.
TEST_F(GhostSuppressionTest, LonePixelFadesAndSolidBlockStays) {
  cv::Mat mask = cv::Mat::zeros(32, 32, CV_32F);
  mask(cv::Rect(2, 2, 9, 9)).setTo(0.9f);
  mask.at<float>(24, 24) = 1.0f;
  const cv::Mat expected = reference::SuppressGhosts(mask, 4, 0.7f, 0.9f,
                                                     /*ratio_in_8_bits=*/false);
  EXPECT_NEAR(expected.at<float>(24, 24), 0.00056f, 0.00001f);
  auto result =
      Suppress("space_radius: 4 min_confidence: 0.7 min_coverage: 0.9", mask,
               vk::Format::eR32Sfloat);
  ASSERT_TRUE(result.ok()) << result.status();
  // (6, 6) is the centre of the block spanning 2..10 in both directions, so its 9 x 9 window is
  // fully confident.
  EXPECT_NEAR(result->at<float>(6, 6), 0.9f, 1.0 / 255);
  // Below half an 8-bit level, so the lone pixel rounds to 0.
  EXPECT_LE(result->at<float>(24, 24), 0.5 / 255);
}

TEST_F(GhostSuppressionTest, RefusesBadOptionsAndMaskFormats) {
  const cv::Mat mask = TestMask({8, 8}, 0);
  for (const auto& [options, text] :
       std::vector<std::pair<std::string, std::string>>{
           {"space_radius: -1", "space_radius_ must be >= 0, it is -1"},
           {"space_radius: 65", "space_radius_ must be at most 64, it is 65"},
           {"min_confidence: 1.5",
            "min_confidence_ must be in the range [0, 1], it is 1.5"},
           {"min_coverage: -0.25",
            "min_coverage_ must be in the range [0, 1], it is -0.25"},
           {"min_coverage: nan",
            "min_coverage_ must be in the range [0, 1], it is nan"}}) {
    SCOPED_TRACE(options);
    // Each bad option makes the run fail with InvalidArgument from Open, before any mask is
    // processed.
    auto result = Suppress(options, mask, vk::Format::eR8Unorm);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(result.status().message(), HasSubstr(text));
  }
  // An RGBA image passes the options check and fails in Process because of its format.
  auto result = Suppress("space_radius: 1", TestFrame({8, 8}, 0),
                         vk::Format::eR8G8B8A8Unorm);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.status().message(),
              HasSubstr("Unexpected format for mask input: R8G8B8A8Unorm"));
}

}  // namespace
}  // namespace hobrim_vandrix
