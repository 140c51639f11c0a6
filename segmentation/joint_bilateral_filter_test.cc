// The joint bilateral filter's kernel, shader text and render sizes, and the
// calculator on llvmpipe against a CPU reference of its formula.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "segmentation/common_utils.h"
#include "segmentation/gl_test_util.h"
#include "segmentation/joint_bilateral_filter_calculator.pb.h"
#include "segmentation/joint_bilateral_filter_gl.h"

namespace kavemi::nubrix {
namespace {

using ::kavemi::JointBilateralFilterCalculatorOptions;
using ::orvanta::JointBilateralKernel;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Pointwise;

// Each case runs twice: once through the single rule it names, and once through AdjustRenderSize,
// which must pick that rule and give the same size. A positive resolution sets the shorter side
// and scales the longer side by the aspect ratio, so 1280x720 at 200 gives 1280 / 720 * 200 =
// 355.6, expected as 356. Every expected width is a multiple of four, so 300x300 at 201 expects
// width 200 but height 201. Resolution 0 falls through to the scale rule, where 0.25 gives
// 320x180.
TEST(RenderSizeTest, ResolutionAndScaleRules) {
  struct Case {
    int width, height, resolution;
    float scale;
    int expected_width, expected_height;
  };
  for (const Case& c : std::vector<Case>{{1280, 720, 200, 0, 356, 200},
                                         {720, 1280, 200, 0, 200, 356},
                                         {300, 300, 201, 0, 200, 201},
                                         {1280, 720, 600, 0, 1068, 600},
                                         {1280, 720, 0, 0.25f, 320, 180}}) {
    SCOPED_TRACE(
        absl::StrCat(c.width, "x", c.height, " ", c.resolution, " ", c.scale));
    int width = c.width, height = c.height;
    if (c.resolution > 0) {
      AdjustSizeByResolution(c.resolution, &width, &height);
    } else {
      AdjustSizeByScale(c.scale, &width, &height);
    }
    EXPECT_EQ(width, c.expected_width);
    EXPECT_EQ(height, c.expected_height);
    // Both adjusters write through the pointers, so the input size is restored before the second
    // call.
    width = c.width, height = c.height;
    // The 0.05 is the minimum scale that the next test relies on. 4096 is the maximum texture size
    // and lies above every expected size here, so no case fails on it.
    ASSERT_TRUE(
        AdjustRenderSize(c.resolution, c.scale, 0.05f, 4096, &width, &height)
            .ok());
    EXPECT_EQ(width, c.expected_width);
    EXPECT_EQ(height, c.expected_height);
  }
}

TEST(RenderSizeTest, EmptyOrOversizedIsAnError) {
  int width = 0, height = 720;
  EXPECT_THAT(AdjustRenderSize(200, 0, 0.05f, 4096, &width, &height).message(),
              HasSubstr("Empty frame"));
  // A sliver frame would need a texture wider than the GL allows.
  width = 4000, height = 2;
  // Resolution 200 lifts the 2-pixel side to 200, a factor of 100, which would make the width
  // 400000.
  EXPECT_THAT(AdjustRenderSize(200, 0, 0.05f, 4096, &width, &height).message(),
              HasSubstr("beyond the maximum texture size"));
  width = 1280, height = 720;
  // Resolution 5000 puts the shorter side alone above the 4096 limit.
  EXPECT_FALSE(AdjustRenderSize(5000, 0, 0.05f, 4096, &width, &height).ok());
  width = 5000, height = 720;
  // With neither rule set (-1, -1) the size is kept as it is, and a kept width of 5000 is still
  // over the limit.
  EXPECT_FALSE(AdjustRenderSize(-1, -1, 0.05f, 4096, &width, &height).ok());
  // At or below the minimum scale the size is kept.
  width = 1280, height = 720;
  // A scale equal to the minimum counts as at the minimum, so the width stays 1280 instead of
  // shrinking to 64.
  ASSERT_TRUE(AdjustRenderSize(-1, 0.05f, 0.05f, 4096, &width, &height).ok());
  EXPECT_EQ(width, 1280);
}

JointBilateralFilterCalculatorOptions ParseOptions(const std::string& text) {
  JointBilateralFilterCalculatorOptions options;
  // A parse failure is recorded as a test failure, but the partly filled options are still
  // returned, so each caller also checks the kernel's status.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &options));
  return options;
}

TEST(JointBilateralKernelTest, KernelOffsetsAndColourCoefficient) {
  auto kernel = orvanta::MakeJointBilateralKernel(
      ParseOptions("color_sigma: 0.05 space_radius: 4 step: 2"));
  ASSERT_TRUE(kernel.ok()) << kernel.status();
  // Radius 4 at step 2 places a tap at every second texel out to the radius, two on each side of
  // the centre.
  EXPECT_THAT(kernel->offsets, ElementsAre(-4, -2, 0, 2, 4));
  // With sigma half the radius (2), each weight is exp(-x*x / 8): exp(-2) = 0.135335 at offset 4
  // and exp(-0.5) = 0.606531 at offset 2. The centre weight is 1, so the weights are not
  // normalised.
  EXPECT_THAT(kernel->space_kernel,
              Pointwise(FloatNear(1e-6),
                        {0.135335f, 0.606531f, 1.0f, 0.606531f, 0.135335f}));
  EXPECT_EQ(kernel->output_scale, -1);
  EXPECT_EQ(kernel->resolution, -1);
  // The shader is checked as text: the colour coefficient appears with six decimals, the kernel
  // array is sized by the tap count passed in, and no $ placeholder may be left unreplaced.
  const std::string shader =
      orvanta::JointBilateralFragmentShader(5, kernel->color_coeff);
  EXPECT_THAT(shader, HasSubstr("* -199.920013)"));
  EXPECT_THAT(shader, HasSubstr("space_kernel[5]"));
  EXPECT_THAT(shader, ::testing::Not(HasSubstr("$")));

  // 1.5 rounds away from zero.
  kernel = orvanta::MakeJointBilateralKernel(
      ParseOptions("space_radius: 3 step: 2 resolution: 600"));
  ASSERT_TRUE(kernel.ok());
  // Radius 3 / step 2 = 1.5 taps per side, which rounds to 2, so the offsets come out the same as
  // in the radius 4 case.
  EXPECT_THAT(kernel->offsets, ElementsAre(-4, -2, 0, 2, 4));
  EXPECT_EQ(kernel->resolution, 600);
  // No color_sigma is given here, so the coefficient written into the shader comes from the
  // option's default.
  EXPECT_THAT(orvanta::JointBilateralFragmentShader(5, kernel->color_coeff),
              HasSubstr("-500000.000000"));

  // Without space_radius only the centre tap remains, with weight 1, which turns the filter into a
  // copy of the image.
  kernel = orvanta::MakeJointBilateralKernel(ParseOptions("color_sigma: 0.1"));
  ASSERT_TRUE(kernel.ok());
  EXPECT_THAT(kernel->offsets, ElementsAre(0));
  EXPECT_THAT(kernel->space_kernel, ElementsAre(1));
}

TEST(JointBilateralKernelTest, RejectsBadOptions) {
  // Each invalid option must fail with a message naming the rule it breaks. NaN fails the >= 0
  // test because every comparison with NaN is false. Radius 1000 at step 0.5 asks for 2000 taps on
  // each side of the centre.
  for (const auto& [text, message] :
       std::vector<std::pair<std::string, std::string>>{
           {"color_sigma: -0.1", "color_sigma >= 0"},
           {"color_sigma: nan", "color_sigma >= 0"},
           {"space_radius: -1", "space_radius >= 0"},
           {"step: 0", "step > 0"},
           {"output_scale: -2", "output_scale > 0"},
           {"resolution: 0", "resolution > 0"},
           {"space_radius: 1000 step: 0.5", "Too many taps"}}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(orvanta::MakeJointBilateralKernel(ParseOptions(text))
                    .status()
                    .message(),
                HasSubstr(message));
  }
}

// The filter's formula on the CPU, for output size = guide size = image
// size and integer offsets, so every tap is a texel centre (clamped).
cv::Mat BilateralReference(const cv::Mat& image, const cv::Mat& guide,
                           const JointBilateralKernel& kernel) {
  // Four float channels let the reference keep full precision for comparison with the GPU output
  // after ToFloat.
  cv::Mat output(image.size(), CV_32FC4);
  const int range = static_cast<int>(kernel.offsets.size());
  // Taps outside the frame take the nearest edge texel. Only the first three channels are used,
  // scaled to 0..1.
  auto at = [](const cv::Mat& mat, int x, int y) {
    const cv::Vec4b p = mat.at<cv::Vec4b>(std::clamp(y, 0, mat.rows - 1),
                                          std::clamp(x, 0, mat.cols - 1));
    return cv::Vec3f(p[0], p[1], p[2]) / 255.0f;
  };
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      const cv::Vec3f center = at(guide, x, y);
      cv::Vec3f sum(0, 0, 0);
      float total = 0;
      for (int i = 0; i < range; ++i) {
        for (int j = 0; j < range; ++j) {
          // The same offset list serves both axes, and the spatial weight is the product of two
          // 1-D weights, so the 2-D kernel is separable.
          const int u = x + static_cast<int>(kernel.offsets[i]);
          const int v = y + static_cast<int>(kernel.offsets[j]);
          const cv::Vec3f d = center - at(guide, u, v);
          // color_coeff is negative, so a larger colour distance in the guide gives an
          // exponentially smaller weight. With the kernels made here, the centre tap (offset 0,
          // spatial weight 1, distance 0) adds exactly 1 to total, so the division below never
          // divides by zero.
          const float weight = kernel.space_kernel[i] * kernel.space_kernel[j] *
                               std::exp(d.dot(d) * kernel.color_coeff);
          total += weight;
          sum += weight * at(image, u, v);
        }
      }
      const cv::Vec3f value = sum / total;
      // Alpha is set to 1 whatever the input alpha, as in the filter's output.
      output.at<cv::Vec4f>(y, x) = {value[0], value[1], value[2], 1.0f};
    }
  }
  return output;
}

// Random values, the same for the same seed.
cv::Mat Pattern(int width, int height, int seed) {
  cv::Mat mat(height, width, CV_8UC4);
  // Setting the state of OpenCV's global generator makes each pattern repeatable, so the same seed
  // gives the same frame in every run.
  cv::theRNG().state = seed;
  // The upper bound is exclusive, so every channel spans 0..255.
  cv::randu(mat, cv::Scalar::all(0), cv::Scalar::all(256));
  return mat;
}

// Two flat halves with a little noise: the colour edge the mask should
// follow.
cv::Mat HalvesGuide(int width, int height) {
  // Dividing by 32 shrinks the noise to a few levels. The right half, starting at width / 2, is
  // then raised by 200 (saturating at 255), so an odd width such as 9 gets a 4-column left half
  // and a 5-column right half.
  cv::Mat mat = Pattern(width, height, 7) / 32;
  mat(cv::Rect(width / 2, 0, width - width / 2, height)) +=
      cv::Scalar::all(200);
  return mat;
}

class JointBilateralFilterCalculatorTest : public orvanta::GlGraphTest {
 protected:
  // Uploads the images and guides (an empty matrix sends no packet at that
  // timestamp), filters them with `options` and reads the outputs back.
  absl::StatusOr<std::vector<Packet>> Run(const std::string& options,
                                          const std::vector<cv::Mat>& images,
                                          const std::vector<cv::Mat>& guides) {
    PacketsByStream inputs;
    // `guides` must have at least as many entries as `images`; each frame's timestamp is its
    // index.
    for (size_t t = 0; t < images.size(); ++t) {
      if (!images[t].empty()) {
        inputs["image"].push_back(FramePacket(images[t], t));
      }
      if (!guides[t].empty()) {
        inputs["guide"].push_back(FramePacket(guides[t], t));
      }
    }
    // The options text is spliced inside the node's extension block, so it must consist of bare
    // option fields.
    auto result = RunGraph(
        GlNodeGraph(
            "JointBilateralFilterCalculatorGpu", {"IMAGE:image", "GUIDE:guide"},
            "OUTPUT",
            absl::StrCat("options { "
                         "[kavemi.JointBilateralFilterCalculatorOptions."
                         "ext] { ",
                         options, " } }")),
        inputs, {"out"});
    // Graph errors, including failures at the node's start, are returned rather than asserted, so
    // tests can inspect the message.
    if (!result.ok()) return result.status();
    return (*result)["out"];
  }
};

TEST_F(JointBilateralFilterCalculatorTest, MatchesTheFormula) {
  constexpr char kOptions[] = "color_sigma: 0.1 space_radius: 4 step: 2";
  auto kernel = orvanta::MakeJointBilateralKernel(ParseOptions(kOptions));
  ASSERT_TRUE(kernel.ok());
  // A second frame of another size: texel_size must follow it.
  const std::vector<cv::Mat> images = {Pattern(24, 16, 1), Pattern(18, 20, 2)};
  const std::vector<cv::Mat> guides = {HalvesGuide(24, 16),
                                       HalvesGuide(18, 20)};
  auto outputs = Run(kOptions, images, guides);
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  ASSERT_EQ(outputs->size(), 2u);
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    const cv::Mat output = ToFloat((*outputs)[t].Get<orvanta::ImageFrame>());
    // Resolution and scale are unset, so the output keeps the image size and the integer offsets
    // land on texel centres, as the reference assumes.
    ASSERT_EQ(output.size(), images[t].size());
    // 2/255 leaves room for the output's 8-bit rounding and for float differences between the GPU
    // and CPU sums.
    EXPECT_LE(MaxDifference(output,
                            BilateralReference(images[t], guides[t], *kernel)),
              2.0 / 255);
  }
}

// With offset 0 as the only tap, each output texel is its own input texel with weight 1, so the
// expected frame is the image scaled to 0..1 with alpha forced to 1.
TEST_F(JointBilateralFilterCalculatorTest, SingleTapCopiesTheImage) {
  const cv::Mat image = Pattern(9, 7, 3);
  auto outputs = Run("color_sigma: 0.05", {image}, {HalvesGuide(9, 7)});
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  ASSERT_EQ(outputs->size(), 1u);
  cv::Mat expected;
  image.convertTo(expected, CV_32FC4, 1.0 / 255);
  std::vector<cv::Mat> channels;
  cv::split(expected, channels);
  channels[3].setTo(1.0);
  cv::merge(channels, expected);
  EXPECT_LE(MaxDifference(ToFloat((*outputs)[0].Get<orvanta::ImageFrame>()),
                          expected),
            1.0 / 255);
}

TEST_F(JointBilateralFilterCalculatorTest, OutputSizeFollowsResolution) {
  // Resolution 8 sets the shorter side of the 32x18 guide to 8, so the output is smaller than the
  // input frames.
  auto outputs = Run("color_sigma: 0.05 space_radius: 2 resolution: 8",
                     {Pattern(32, 18, 4)}, {HalvesGuide(32, 18)});
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  ASSERT_EQ(outputs->size(), 1u);
  const auto& frame = (*outputs)[0].Get<orvanta::ImageFrame>();
  EXPECT_EQ(frame.Width(), 16);  // 32 / 18 * 8 = 14.2 -> 16
  EXPECT_EQ(frame.Height(), 8);
}

TEST_F(JointBilateralFilterCalculatorTest, MissingPacketsGiveNoOutput) {
  // t = 0: image without guide; t = 1: guide without image; t = 2: both.
  auto outputs =
      Run("color_sigma: 0.05", {Pattern(8, 8, 5), cv::Mat(), Pattern(8, 8, 6)},
          {cv::Mat(), HalvesGuide(8, 8), HalvesGuide(8, 8)});
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  // Only t = 2 has both inputs, so exactly one packet comes out, and it carries that timestamp.
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ((*outputs)[0].Timestamp(), Timestamp(2));
}

// A kernel no shader can hold fails the start, before any frame arrives.
TEST_F(JointBilateralFilterCalculatorTest, BadOptionsFailWithoutFrames) {
  // Radius 65 at the default step 1 is over the tap limit. No frames are sent, so the failure can
  // only come from the node's start.
  EXPECT_THAT(Run("color_sigma: 0.05 space_radius: 65", {}, {})
                  .status()
                  .message(),
              HasSubstr("Too many taps: radius 65 at step 1"));
}

TEST_F(JointBilateralFilterCalculatorTest, EmptyBufferIsAnError) {
  // Default-constructed GpuBuffer packets reach the node as empty buffers, which Apply reports as
  // an error that fails the whole run.
  auto result = RunGraph(
      R"pb(
        input_stream: "image"
        input_stream: "guide"
        node {
          calculator: "JointBilateralFilterCalculatorGl"
          input_stream: "IMAGE:image"
          input_stream: "GUIDE:guide"
          output_stream: "OUTPUT:filtered"
          options {
            [kavemi.JointBilateralFilterCalculatorOptions.ext] {
              color_sigma: 0.05
            }
          }
        }
      )pb",
      {{"image", {orvanta::MakePacket<orvanta::GpuBuffer>().At(Timestamp(0))}},
       {"guide", {orvanta::MakePacket<orvanta::GpuBuffer>().At(Timestamp(0))}}},
      {});
  EXPECT_THAT(result.status().message(), HasSubstr("Empty image"));
}

}  // namespace
}  // namespace kavemi::nubrix
