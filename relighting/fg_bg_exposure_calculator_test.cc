// "FgBgExposureCalculator" in a graph on small frames whose statistics are
// worked out by hand.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/core/run_graph_for_test.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"
#include "segmentation/image_test_util.h"

namespace kavemi {
namespace {

using ::orvanta::Packet;
using ::orvanta::PacketsByStream;
using ::testing::HasSubstr;
using FloatPair = std::pair<float, float>;

// All four outputs, so every statistic of a frame is checked together.
constexpr char kAllOutputs[] =
    "output_stream: \"AVG_BRIGHTNESS:avg\" "
    "output_stream: \"PERCENTILES:percentiles\" "
    "output_stream: \"AVG_BRIGHTNESS_FG_BG:fg_bg\" "
    "output_stream: \"AVG_BRIGHTNESS_FG_BG_NS:fg_bg_ns\" ";

// One exposure node; `with_mask` connects MASK, `options` is the text of
// the node's FgBgExposureCalculatorOptions.
std::string Graph(bool with_mask, const std::string& outputs,
                  const std::string& options = "") {
  // The options block is always present, and empty when `options` is.
  return absl::StrCat("input_stream: \"image\" ",
                      with_mask ? "input_stream: \"mask\" " : "",
                      "node { calculator: \"FgBgExposureCalculator\" "
                      "input_stream: \"IMAGE:image\" ",
                      with_mask ? "input_stream: \"MASK:mask\" " : "", outputs,
                      "options { [kavemi.FgBgExposureCalculatorOptions.ext] { ",
                      options, " } } }");
}

// A one-row frame of `format` (3 or 4 channels) from RGBA pixels.
Packet ImagePacket(ImageFormat::Format format,
                   const std::vector<cv::Vec4b>& pixels, int64_t t) {
  // One row of pixels.size() columns; the alpha lands in the fourth channel.
  cv::Mat rgba(1, pixels.size(), CV_8UC4);
  for (size_t i = 0; i < pixels.size(); ++i)
    rgba.at<cv::Vec4b>(0, i) = pixels[i];
  cv::Mat mat = rgba;
  // SRGB frames drop the alpha; SRGBA frames keep it for the calculator to ignore.
  if (format == ImageFormat::SRGB) cv::cvtColor(rgba, mat, cv::COLOR_RGBA2RGB);
  return orvanta::Adopt(nubrix::FrameOf(mat, format).release())
      .At(orvanta::Timestamp(t));
}

// A one-row float mask, or with `bytes` a GRAY8 mask of the values as they
// are.
Packet MaskPacket(const std::vector<float>& values, bool bytes, int64_t t) {
  cv::Mat mask(1, values.size(), CV_32F);
  for (size_t i = 0; i < values.size(); ++i) mask.at<float>(0, i) = values[i];
  // Converting to 8 bits keeps whole values 0 to 255 as they are, so 255 means full person and 1
  // means 1/255.
  if (bytes) mask.convertTo(mask, CV_8U);
  return orvanta::Adopt(nubrix::FrameOf(mask, bytes ? ImageFormat::GRAY8
                                                    : ImageFormat::VEC32F1)
                            .release())
      .At(orvanta::Timestamp(t));
}

// Grey pixels of these brightness values, with an alpha the statistics must
// ignore.
std::vector<cv::Vec4b> Greys(const std::vector<int>& values) {
  std::vector<cv::Vec4b> pixels;
  // Alpha 255 − v exceeds v whenever v is below 128, so counting it would change every brightness
  // here; for example, v = 10 has alpha 245.
  for (int v : values) pixels.push_back(cv::Vec4b(v, v, v, 255 - v));
  return pixels;
}

TEST(FgBgExposureCalculatorTest, StatisticsOfOneFrame) {
  // Eight pixels. With the first four as background, their mean is (10 + 20 + 30 + 40) / 4 = 25;
  // all eight average 700 / 8 = 87.5.
  const std::vector<int> kSplit = {10, 20, 30, 40, 100, 100, 200, 200};
  struct Case {
    const char* name;
    ImageFormat::Format format;
    std::vector<cv::Vec4b> pixels;
    std::optional<std::vector<float>> mask;
    bool byte_mask;
    float avg, low, high, bg;
  };
  // Expected values are in 0 to 255 and are divided by 255 below; the cases expect percentile
  // levels of 1 % and 95 %. With the faint or zero mask no pixel is foreground: avg is 0, low is
  // the level 0.01 itself, high is the background's 200 bin (share 1 against 0.75 at bin 100), and
  // bg is 87.5. At 0.75 only the two 0.76 pixels are foreground (200), and the other six average
  // 300 / 6 = 50. The largest channels 200, 90, 250 and 0 average 135, and only bin 250 reaches 95
  // %.
  for (const Case& c : std::vector<Case>{
           // Foreground 100, 100, 200, 200: mean 150; from the 1 % share up
           // all of it, from the 95 % share up the 200s.
           {"float mask", ImageFormat::SRGBA, Greys(kSplit),
            std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1}, false, 150, 150, 200,
            25},
           {"byte mask scaled by its depth", ImageFormat::SRGB, Greys(kSplit),
            std::vector<float>{0, 0, 0, 0, 255, 255, 255, 255}, true, 150, 150,
            200, 25},
           // Values 1 of 255 are background, whatever the frame's maximum.
           {"faint byte mask", ImageFormat::SRGBA, Greys(kSplit),
            std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1}, true, 0, 0.01f * 255,
            200, 87.5},
           {"0.75 is background", ImageFormat::SRGBA, Greys(kSplit),
            std::vector<float>{0, 0, 0, 0, 0.75f, 0.75f, 0.76f, 0.76f}, false,
            200, 200, 200, 50},
           // No person: the high end comes from the background, the low end
           // is the percentile level itself.
           {"zero mask", ImageFormat::SRGBA, Greys(kSplit),
            std::vector<float>(8, 0.0f), false, 0, 0.01f * 255, 200, 87.5},
           {"without mask all is person", ImageFormat::SRGBA, Greys(kSplit),
            std::nullopt, false, 87.5, 87.5, 200, 0},
           // The brightest of the three colour channels counts.
           {"brightness is the largest channel",
            ImageFormat::SRGB,
            {{10, 200, 30, 0}, {90, 5, 6, 0}, {7, 8, 250, 0}, {0, 0, 0, 0}},
            std::nullopt,
            false,
            135,
            135,
            250,
            0},
       }) {
    SCOPED_TRACE(c.name);
    PacketsByStream inputs = {{"image", {ImagePacket(c.format, c.pixels, 0)}}};
    // Only cases with a mask connect MASK, so the graph matches its inputs.
    if (c.mask) inputs["mask"] = {MaskPacket(*c.mask, c.byte_mask, 0)};
    auto out =
        orvanta::RunGraphForTest(Graph(c.mask.has_value(), kAllOutputs), inputs,
                                 {"avg", "percentiles", "fg_bg", "fg_bg_ns"});
    ASSERT_TRUE(out.ok()) << out.status();
    // Each stream gives one packet at the input's timestamp.
    for (const char* stream : {"avg", "percentiles", "fg_bg", "fg_bg_ns"}) {
      ASSERT_EQ((*out)[stream].size(), 1u) << stream;
      EXPECT_EQ((*out)[stream][0].Timestamp(), orvanta::Timestamp(0));
    }
    constexpr float kTolerance = 1e-5f;
    EXPECT_NEAR((*out)["avg"][0].Get<float>(), c.avg / 255, kTolerance);
    const auto& percentiles = (*out)["percentiles"][0].Get<FloatPair>();
    EXPECT_NEAR(percentiles.first, c.low / 255, kTolerance);
    EXPECT_NEAR(percentiles.second, c.high / 255, kTolerance);
    for (const char* stream : {"fg_bg", "fg_bg_ns"}) {
      const auto& fg_bg = (*out)[stream][0].Get<FloatPair>();
      EXPECT_NEAR(fg_bg.first, c.avg / 255, kTolerance) << stream;
      EXPECT_NEAR(fg_bg.second, c.bg / 255, kTolerance) << stream;
    }
  }
}

TEST(FgBgExposureCalculatorTest, SmoothingWeighsTheCurrentFrameByTheFactor) {
  // Pixel 0 is background and pixel 1 foreground. Frame 0 has background 40 and person 200; frame
  // 1 has background 120 and person 100.
  const std::vector<float> mask = {0, 1};
  auto out = orvanta::RunGraphForTest(
      Graph(true, kAllOutputs, "smoothing_factor: 0.25"),
      {{"image",
        {ImagePacket(ImageFormat::SRGBA, Greys({40, 200}), 0),
         ImagePacket(ImageFormat::SRGBA, Greys({120, 100}), 1)}},
       {"mask", {MaskPacket(mask, false, 0), MaskPacket(mask, false, 1)}}},
      {"avg", "percentiles", "fg_bg", "fg_bg_ns"});
  ASSERT_TRUE(out.ok()) << out.status();
  for (const char* stream : {"avg", "percentiles", "fg_bg", "fg_bg_ns"}) {
    ASSERT_EQ((*out)[stream].size(), 2u) << stream;
  }
  // The first frame's statistics pass unchanged.
  EXPECT_FLOAT_EQ((*out)["avg"][0].Get<float>(), 200 / 255.0f);
  // With factor 0.25 the result is 0.75 of the previous value plus 0.25 of the new one, e.g.
  // 0.75·200 + 0.25·100 = 175.
  const auto smooth = [](float first, float second) {
    return (0.75f * first + 0.25f * second) / 255;
  };
  constexpr float kTolerance = 1e-6f;
  EXPECT_NEAR((*out)["avg"][1].Get<float>(), smooth(200, 100), kTolerance);
  const auto& percentiles = (*out)["percentiles"][1].Get<FloatPair>();
  // With a single foreground pixel, both percentile ends equal its value, 200 then 100, so both
  // smooth to 175.
  EXPECT_NEAR(percentiles.first, smooth(200, 100), kTolerance);
  EXPECT_NEAR(percentiles.second, smooth(200, 100), kTolerance);
  const auto& fg_bg = (*out)["fg_bg"][1].Get<FloatPair>();
  EXPECT_NEAR(fg_bg.first, smooth(200, 100), kTolerance);
  EXPECT_NEAR(fg_bg.second, smooth(40, 120), kTolerance);
  // The raw pair is the second frame's own.
  const auto& raw = (*out)["fg_bg_ns"][1].Get<FloatPair>();
  EXPECT_NEAR(raw.first, 100 / 255.0f, kTolerance);
  EXPECT_NEAR(raw.second, 120 / 255.0f, kTolerance);
}

TEST(FgBgExposureCalculatorTest, FramesWithoutImageOrMaskGiveNothing) {
  const std::vector<float> mask = {1, 1};
  // Images come at 0 and 2, masks at 1 and 2. Timestamp 0 lacks its mask and timestamp 1 its
  // image, so only timestamp 2 yields a value, 60.
  auto out = orvanta::RunGraphForTest(
      Graph(true, "output_stream: \"AVG_BRIGHTNESS:avg\" "),
      {{"image",
        {ImagePacket(ImageFormat::SRGBA, Greys({50, 50}), 0),
         ImagePacket(ImageFormat::SRGBA, Greys({60, 60}), 2)}},
       {"mask", {MaskPacket(mask, false, 1), MaskPacket(mask, false, 2)}}},
      {"avg"});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["avg"].size(), 1u);
  EXPECT_EQ((*out)["avg"][0].Timestamp(), orvanta::Timestamp(2));
  EXPECT_FLOAT_EQ((*out)["avg"][0].Get<float>(), 60 / 255.0f);
}

TEST(FgBgExposureCalculatorTest, RefusesWhatItCannotMeasure) {
  const std::string kAvg = "output_stream: \"AVG_BRIGHTNESS:avg\" ";
  // A one-channel image and a 16-bit three-channel image, each refused by a different check.
  cv::Mat grey(1, 2, CV_8U, cv::Scalar(9));
  cv::Mat deep(1, 2, CV_16UC3, cv::Scalar(9, 9, 9));
  struct Case {
    const char* name;
    std::string graph;
    PacketsByStream inputs;
    absl::StatusCode code;
    const char* message;
  };
  // No output fails in GetContract, and a three-column mask against a two-column image fails the
  // size check. GRAY8 fails the RET_CHECK, whose message holds the condition text. SRGB48 passes
  // the channel check and fails on its depth.
  for (const Case& c : std::vector<Case>{
           {"no output",
            Graph(false, ""),
            {},
            absl::StatusCode::kInternal,
            "At least one output stream must be set"},
           {"mask of another size",
            Graph(true, kAvg),
            {{"image", {ImagePacket(ImageFormat::SRGBA, Greys({1, 2}), 0)}},
             {"mask", {MaskPacket({1, 1, 1}, false, 0)}}},
            absl::StatusCode::kInvalidArgument,
            "IMAGE and MASK inputs must be the same size."},
           {"one channel",
            Graph(false, kAvg),
            {{"image",
              {orvanta::Adopt(
                   nubrix::FrameOf(grey, ImageFormat::GRAY8).release())
                   .At(orvanta::Timestamp(0))}}},
            absl::StatusCode::kInternal,
            "(c == 3) || (c == 4)"},
           {"sixteen bits",
            Graph(false, kAvg),
            {{"image",
              {orvanta::Adopt(
                   nubrix::FrameOf(deep, ImageFormat::SRGB48).release())
                   .At(orvanta::Timestamp(0))}}},
            absl::StatusCode::kInvalidArgument,
            "8 bits per channel"},
       }) {
    SCOPED_TRACE(c.name);
    // No outputs are collected; only the graph's status is checked.
    auto out = orvanta::RunGraphForTest(c.graph, c.inputs, {});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().code(), c.code) << out.status();
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace kavemi
