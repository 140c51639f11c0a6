/*
 * Tests the background blur kernel and the Vulkan blur node. The kernel tests check weights for
 * fixed radii and their normalization. The node is run on one frame and mask: against a reference
 * blur, on person versus background regions, on a background too thin to keep any blur weight, and
 * on bad options and frame formats. Blur uploads both images, runs one node built by BlurNode from
 * an options text and reads back its single output.
 */
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "segmentation/vulkan/background_blur_vulkan_kernel.h"
#include "segmentation/vulkan/vulkan_effect_reference.h"
#include "segmentation/vulkan/vulkan_effect_test_util.h"

namespace hobrim_vandrix {
namespace {

using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Pointwise;

// weights[0] is the centre tap and every other weight counts twice, once per side, so the centre
// plus twice the rest must sum to 1.
TEST(BackgroundBlurKernelTest, NormalizedGaussianOfHalfTheRadius) {
  const BackgroundBlurKernel eight = MakeBackgroundBlurKernel(8);
  EXPECT_THAT(eight.weights,
              Pointwise(FloatNear(1e-6f),
                        {0.103153f, 0.099979f, 0.091032f, 0.077864f, 0.062565f,
                         0.047227f, 0.033489f, 0.022308f, 0.013960f}));
  // The square of the centre weight: 0.103153 squared is about 0.010640.
  EXPECT_NEAR(eight.centre_weight_squared, 0.010640f, 1e-6f);
  EXPECT_THAT(MakeBackgroundBlurKernel(1).weights,
              Pointwise(FloatNear(1e-6f), {0.786986f, 0.106507f}));
  const BackgroundBlurKernel twenty = MakeBackgroundBlurKernel(20);
  ASSERT_EQ(twenty.weights.size(), 21u);
  float sum = twenty.weights[0];
  for (size_t i = 1; i < twenty.weights.size(); ++i) {
    sum += 2 * twenty.weights[i];
  }
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

// The options text goes inside the extension block; an empty text leaves every option at its
// default.
std::string BlurNode(const std::string& options) {
  return absl::StrCat(
      R"pb(
        node { calculator: "BackgroundBlurVulkanCalculator"
               input_stream: "IMAGE:frame"
               input_stream: "MASK:mask"
               output_stream: "OUTPUT:out"
               options {
                 [kavemi.nubrix.BackgroundBlurCalculatorOptions.ext] {
      )pb",
      options, "}}}");
}

class BackgroundBlurVulkanTest : public VulkanEffectTest {
 protected:
  absl::StatusOr<cv::Mat> Blur(const std::string& options, const cv::Mat& frame,
                               vk::Format frame_format, const cv::Mat& mask) {
    // The mask is uploaded as a single-channel R8 image whatever the frame's format.
    ASSIGN_OR_RETURN(ImagePtr frame_image, Upload(frame, frame_format));
    ASSIGN_OR_RETURN(ImagePtr mask_image, Upload(mask, vk::Format::eR8Unorm));
    ASSIGN_OR_RETURN(
        std::vector<orvanta::Packet> out,
        RunNode(BlurNode(options), {{"frame", {ImagePacket(frame_image, 0)}},
                                    {"mask", {ImagePacket(mask_image, 0)}}}));
    if (out.size() != 1) return absl::InternalError("Expected one output");
    const ImagePtr& output = out[0].Get<ImagePtr>();
    // The output must keep the frame's format and size whatever blur size was used.
    if (output->format() != frame_format ||
        output->extent() != frame_image->extent()) {
      return absl::InternalError("Expected an image like the frame");
    }
    return Read(output);
  }
};

TEST_F(BackgroundBlurVulkanTest, MatchesTheFormula) {
  const cv::Mat frame = reference::QuantizeTo8Bits(TestFrame({64, 36}, 4));
  const cv::Mat mask = reference::QuantizeTo8Bits(TestMask({32, 18}, 5));
  // Each case pairs options with the radius and blur size the reference must use, for a 64x36
  // frame. In the last case blur_resolution wins over blur_scale, so a resolution of 36 keeps the
  // frame's own 64x36.
  for (const auto& [options, radius, blur_size] :
       std::vector<std::tuple<std::string, int, cv::Size>>{
           // The mask's size without blur_scale and blur_resolution.
           {"num_samples: 4", 4, {32, 18}},
           {"num_samples: 1 blur_scale: 0.5", 1, {32, 20}},
           {"num_samples: 8 blur_resolution: 12", 8, {20, 12}},
           {"num_samples: 20 blur_scale: 0.5 blur_resolution: 36",
            20,
            {64, 36}}}) {
    SCOPED_TRACE(options);
    auto result = Blur(options, frame, vk::Format::eR8G8B8A8Unorm, mask);
    ASSERT_TRUE(result.ok()) << result.status();
    const cv::Mat expected = reference::BlurBackground(
        frame, mask, blur_size, MakeBackgroundBlurKernel(radius).weights);
    // The taps fall between texels, across the frame's strong colour edge
    // too, where the sampler's interpolation is a little coarser than the
    // reference's: a few pixels there differ by up to 3.5 / 255.
    EXPECT_LE(MaxDifference(*result, expected), 4.0 / 255);
    // Besides the maximum, the L1 difference divided by pixel count and by 3 bounds the average
    // error at 1 / 255.
    EXPECT_LE(cv::norm(*result, expected, cv::NORM_L1) / expected.total() / 3,
              1.0 / 255);
  }
}

// Where the mask is 1 the frame stays; where mask and neighbourhood are 0
// the output is the frame's separable Gaussian.
TEST_F(BackgroundBlurVulkanTest, PersonStaysBackgroundBlurs) {
  cv::Mat frame(32, 32, CV_32FC4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // A checkerboard in the first two channels, with 0.5 and 1 in the others. A normalized blur
      // gives about 0.5 in both checkerboard channels and leaves the third at exactly 0.5.
      const float v = (x + y) % 2 == 0 ? 1.0f : 0.0f;
      frame.at<cv::Vec4f>(y, x) = cv::Vec4f(v, 1 - v, 0.5f, 1);
    }
  }
  cv::Mat mask = cv::Mat::zeros(32, 32, CV_32F);
  // Columns 20 to 31 are person; the check starts at column 22, two columns inside that region.
  mask(cv::Rect(20, 0, 12, 32)).setTo(1.0f);
  auto result = Blur("num_samples: 2", frame, vk::Format::eR8G8B8A8Unorm, mask);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_LE(MaxDifference((*result)(cv::Rect(22, 0, 10, 32)),
                          frame(cv::Rect(22, 0, 10, 32))),
            1.0 / 255);
  // A checkerboard blurred by a normalized Gaussian: close to its mean.
  const cv::Vec4f blurred = result->at<cv::Vec4f>(16, 8);
  EXPECT_NEAR(blurred[0], 0.5f, 0.05f);
  EXPECT_NEAR(blurred[1], 0.5f, 0.05f);
  EXPECT_NEAR(blurred[2], 0.5f, 1.0 / 255);
}

// A background line thinner than the blur's texels: the blur there kept
// no weight at all (its texels lie on person), so the frame stands in
// instead of a division by 0.
TEST_F(BackgroundBlurVulkanTest, BlurWithoutWeightsKeepsTheFrame) {
  const cv::Mat frame = reference::QuantizeTo8Bits(TestFrame({64, 36}, 8));
  cv::Mat mask(36, 64, CV_32F, cv::Scalar(1.0f));
  // Only column 31 is background. blur_resolution 12 shrinks the 64x36 frame to 20x12 blur texels,
  // each about 3.2 frame columns wide.
  mask.col(31).setTo(0.0f);
  // Blur texel centres fall at x = 29.9 and 33.1 around the line.
  auto result = Blur("num_samples: 2 blur_resolution: 12", frame,
                     vk::Format::eR8G8B8A8Unorm, mask);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_LE(MaxDifference(result->col(31), frame.col(31)), 1.0 / 255);
}

TEST_F(BackgroundBlurVulkanTest, RefusesBadOptionsAndFrameFormats) {
  const cv::Mat frame = TestFrame({16, 16}, 0);
  const cv::Mat mask = TestMask({16, 16}, 0);
  // Each invalid option fails with its message. Radius 0 and radius 21 fall outside 1 to 20, a
  // scale equal to the minimum is refused, and a zero resolution is refused.
  for (const auto& [options, text] :
       std::vector<std::pair<std::string, std::string>>{
           {"num_samples: 0",
            "Blur radius, i.e. num_samples, must be at least 1"},
           {"num_samples: 21",
            "Blur radius, i.e. num_samples, must be at most 20"},
           {"blur_scale: 0.05", "Blur scale must be greater than 0.05"},
           {"blur_resolution: 0", "blur_resolution must be greater than 0."}}) {
    SCOPED_TRACE(options);
    auto result = Blur(options, frame, vk::Format::eR8G8B8A8Unorm, mask);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.status().message(), HasSubstr(text));
  }
  // Empty options with an R32Sfloat frame: setup succeeds, but Process refuses the format with an
  // invalid-argument status that names it.
  auto result = Blur("", TestMask({16, 16}, 1), vk::Format::eR32Sfloat, mask);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(result.status().message(), HasSubstr("R32Sfloat"));
}

}  // namespace
}  // namespace hobrim_vandrix
