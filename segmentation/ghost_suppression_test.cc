// Ghost suppression on llvmpipe against a CPU reference of its two passes.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "segmentation/ghost_suppressor_gl.h"
#include "segmentation/gl_test_util.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::HasSubstr;

// One set of settings, turned into calculator options by OptionsText and into the expected image
// by Reference.
struct Options {
  int radius;
  float min_confidence, min_coverage;
};

// StrCat prints floats to six significant digits, so 8/9 reaches the graph as 0.888889.
std::string OptionsText(const Options& o) {
  return absl::StrCat(
      "options { [kavemi.GhostSuppressionCalculatorOptions.ext] "
      "{ space_radius: ",
      o.radius, " min_confidence: ", o.min_confidence,
      " min_coverage: ", o.min_coverage, " } }");
}

// Both passes on the CPU; pass 1's column fraction is stored in 8 bits as
// in the mask's texture.
cv::Mat Reference(const cv::Mat& mask, const Options& o) {
  // The window spans 2 radius + 1 samples on each axis, matching the shader's row_total; radius 2
  // gives 5.
  const float row_total = 2 * o.radius + 1;
  // Reads the red channel scaled to [0, 1], clamping coordinates to the nearest edge pixel.
  auto red = [&mask](int x, int y) {
    return mask.at<cv::Vec4b>(std::clamp(y, 0, mask.rows - 1),
                              std::clamp(x, 0, mask.cols - 1))[0] /
           255.0f;
  };
  cv::Mat columns(mask.size(), CV_32FC1);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      float count = 0;
      for (int i = -o.radius; i <= o.radius; ++i) {
        count += red(x, y + i) >= o.min_confidence ? 1 : 0;
      }
      // Rounded to 8 bits: with radius 2, 3 confident samples of 5 give 0.6 * 255 = 153, stored as
      // 153/255.
      columns.at<float>(y, x) = std::round(count / row_total * 255) / 255;
    }
  }
  cv::Mat output(mask.size(), CV_32FC4);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      float count = 0;
      for (int j = -o.radius; j <= o.radius; ++j) {
        // Summing the 8-bit column fractions along the row gives the coverage of the whole (2
        // radius + 1) squared window.
        count += columns.at<float>(y, std::clamp(x + j, 0, mask.cols - 1));
      }
      const float coverage = count / row_total;
      float factor = 1;
      // A min_coverage of 0 keeps every pixel unchanged, as the shader does.
      if (o.min_coverage > 0) {
        const float t = std::clamp(coverage / o.min_coverage, 0.0f, 1.0f);
        // Smoothstep of t: t = 0.5 gives 0.25 * (3 - 1) = 0.5.
        factor = t * t * (3 - 2 * t);
      }
      const cv::Vec4b p = mask.at<cv::Vec4b>(y, x);
      // Red, green and blue are scaled by the factor; alpha is always 1, whatever the input alpha
      // is.
      output.at<cv::Vec4f>(y, x) = {factor * p[0] / 255.0f,
                                    factor * p[1] / 255.0f,
                                    factor * p[2] / 255.0f, 1.0f};
    }
  }
  return output;
}

// Blobs of confident values on a weak, noisy background.
cv::Mat GhostyMask(int width, int height, int seed) {
  cv::Mat mask(height, width, CV_8UC4);
  // Seeding OpenCV's shared generator makes each seed's noise repeatable.
  cv::theRNG().state = seed;
  cv::randu(mask, cv::Scalar::all(0), cv::Scalar::all(256));
  // For 20x16 the block covers x 2 to 11 and y 3 to 10, with a red of 250, above every
  // min_confidence tested.
  mask(cv::Rect(2, 3, width / 2, height / 2)).setTo(cv::Scalar(250, 120, 7, 9));
  return mask;
}

TEST(GhostSuppressorShaderTest, HeaderHoldsTheConstants) {
  const std::string header =
      orvanta::GhostSuppressorShaderHeader(4.0f, 0.7f, 0.9f);
  EXPECT_THAT(header, HasSubstr("radius = 4.000000;"));
  EXPECT_THAT(header, HasSubstr("min_confidence = 0.700000;"));
  EXPECT_THAT(header, HasSubstr("min_coverage = 0.900000;"));
  // row_total is 2 radius + 1: 2 * 4 + 1 = 9.
  EXPECT_THAT(header, HasSubstr("row_total = 9.000000;"));
}

class GhostSuppressionCalculatorTest : public orvanta::GlGraphTest {
 protected:
  absl::StatusOr<std::vector<Packet>> Run(const std::string& options,
                                          const std::vector<cv::Mat>& masks) {
    PacketsByStream inputs;
    for (size_t t = 0; t < masks.size(); ++t) {
      // Mask t goes in at timestamp t.
      inputs["mask"].push_back(FramePacket(masks[t], t));
    }
    auto result = RunGraph(GlNodeGraph("GhostSuppressionCalculator",
                                       {"MASK:mask"}, "MASK", options),
                           inputs, {"out"});
    if (!result.ok()) return result.status();
    // Only the packets collected on the "out" stream are returned.
    return (*result)["out"];
  }
};

TEST_F(GhostSuppressionCalculatorTest, MatchesTheReference) {
  // The cases include radius 0, a min_confidence of 0 and a min_coverage of 0, the last of which
  // turns suppression off.
  for (const Options& o : std::vector<Options>{{2, 0.5f, 0.6f},
                                               {4, 0.7f, 0.9f},
                                               {0, 0.7f, 0.9f},
                                               {3, 0.0f, 0.5f},
                                               {2, 0.5f, 0.0f}}) {
    SCOPED_TRACE(OptionsText(o));
    // The second mask has another size: the window must stay in its pixels.
    const std::vector<cv::Mat> masks = {GhostyMask(20, 16, 1),
                                        GhostyMask(13, 22, 2)};
    auto outputs = Run(OptionsText(o), masks);
    ASSERT_TRUE(outputs.ok()) << outputs.status();
    ASSERT_EQ(outputs->size(), 2u);
    for (int t = 0; t < 2; ++t) {
      SCOPED_TRACE(t);
      EXPECT_EQ((*outputs)[t].Timestamp(), Timestamp(t));
      // The tolerance is two 8-bit steps per channel.
      EXPECT_LE(MaxDifference(ToFloat((*outputs)[t].Get<orvanta::ImageFrame>()),
                              Reference(masks[t], o)),
                2.0 / 255);
    }
  }
}

TEST_F(GhostSuppressionCalculatorTest, HalfCoveredWindowHalvesTheMask) {
  // Radius 1: the centre's 3x3 window has 4 confident pixels of 9, half of
  // a min_coverage of 8/9, and smoothstep's midpoint is 0.5.
  cv::Mat mask(7, 7, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  for (const auto& [x, y] :
       std::vector<std::pair<int, int>>{{3, 3}, {2, 2}, {4, 2}, {3, 4}}) {
    mask.at<cv::Vec4b>(y, x) = {255, 255, 255, 255};
  }
  // With radius 1 and a min_confidence of 0.7, only the four white pixels count as confident.
  auto outputs = Run(OptionsText({1, 0.7f, 8.0f / 9}), {mask});
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  const cv::Mat output = ToFloat((*outputs)[0].Get<orvanta::ImageFrame>());
  // Each column fraction is a multiple of 1/3, which 8 bits hold exactly (85/255), so the window
  // sums to exactly 4/9.
  EXPECT_NEAR(output.at<cv::Vec4f>(3, 3)[0], 0.5, 2.0 / 255);
  EXPECT_NEAR(output.at<cv::Vec4f>(3, 3)[3], 1.0, 1.0 / 255);
}

TEST_F(GhostSuppressionCalculatorTest, RejectsBadOptionsAndEmptyMasks) {
  const cv::Mat mask = GhostyMask(8, 8, 3);
  // Refused as the Vulkan road refuses them.
  for (const auto& [options, message] :
       std::vector<std::pair<Options, std::string>>{
           {{-1, 0.5f, 0.5f}, "space_radius_ must be >= 0, it is -1"},
           {{65, 0.5f, 0.5f}, "space_radius_ must be at most 64, it is 65"},
           {{1, -0.1f, 0.5f},
            "min_confidence_ must be in the range [0, 1], it is -0.1"},
           {{1, 1.5f, 0.5f},
            "min_confidence_ must be in the range [0, 1], it is 1.5"},
           {{1, 0.5f, -0.5f},
            "min_coverage_ must be in the range [0, 1], it is -0.5"},
           {{1, 0.5f, std::nanf("")},
            "min_coverage_ must be in the range [0, 1], it is nan"}}) {
    SCOPED_TRACE(message);
    // Open checks the options, so each bad set fails the graph's start rather than a frame.
    const absl::Status status = Run(OptionsText(options), {mask}).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(status.message(), HasSubstr(message));
  }
  // A zero-sized GpuBuffer and no options block; the run must fail on the empty mask, and no
  // stream is collected.
  auto result = RunGraph(
      R"pb(
        input_stream: "mask"
        node {
          calculator: "GhostSuppressionCalculator"
          input_stream: "MASK:mask"
          output_stream: "MASK:out"
        }
      )pb",
      {{"mask", {orvanta::MakePacket<orvanta::GpuBuffer>().At(Timestamp(0))}}},
      {});
  EXPECT_THAT(result.status().message(), HasSubstr("Empty mask"));
}

}  // namespace
}  // namespace kavemi::nubrix
