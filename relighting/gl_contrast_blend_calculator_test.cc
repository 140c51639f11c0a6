// "GlContrastBlendCalculator" on llvmpipe: rendered frames against a CPU
// reference of the correction, and the frames that pass unchanged.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "relighting/contrast.h"
#include "segmentation/gl_test_util.h"

namespace kavemi {
namespace {

using ::orvanta::Packet;
using ::testing::HasSubstr;
using FloatPair = std::pair<float, float>;

// Checks the contrast blend calculator against a CPU model of its correction, and checks which
// frames it forwards unchanged. Each case builds a small graph with `Blend`: the test image is
// uploaded to the GPU, then run through the node, then read back. For each case, `Expected`
// recomputes every pixel from the same `Correction` values, and the rendered frame must match it
// to within one 8-bit step. The second and third tests look at the node's output packet itself,
// and at the error raised when both brightness inputs are declared.
constexpr int kWidth = 64;
constexpr int kHeight = 8;

// Colours over the whole range, dark and saturated ones included.
cv::Mat TestFrame() {
  // Red climbs 0..252 and green falls 255..3 across the 64 columns, so no channel overflows a
  // byte; blue mixes x and y modulo 256, and alpha is opaque.
  cv::Mat rgba(kHeight, kWidth, CV_8UC4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      rgba.at<cv::Vec4b>(y, x) =
          cv::Vec4b(x * 4, 255 - x * 4, (x * 37 + y * 53) % 256, 255);
    }
  }
  return rgba;
}

// The person on the left half, the background on the right, a half-sure
// column between them; confidence in red.
cv::Mat TestMask() {
  // Only the red channel matters, because the render test reads the mask value from channel 0 and
  // divides it by 255.
  cv::Mat rgba(kHeight, kWidth, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  rgba.colRange(0, kWidth / 2).setTo(cv::Scalar(255, 0, 0, 255));
  // Column 32 holds 128, which is about 0.502 of the correction in `Expected`.
  rgba.col(kWidth / 2).setTo(cv::Scalar(128, 0, 0, 255));
  return rgba;
}

// Stamps a side packet at timestamp 0, matching the image packet that `Blend` feeds, so that all
// inputs line up on one frame.
Packet At0(Packet packet) { return packet.At(orvanta::Timestamp(0)); }

// The uniforms of one frame and the options that act in the shader.
struct Correction {
  // `mul` scales linear light and `add` offsets it; neutral values are 1 and 0.
  double mul = 1, add = 0;
  double luminosity_blend = 0, s_curve = 0, saturation = 1;
  // When empty, no mask blending is modelled and the pixel's mask value is ignored.
  std::optional<double> background_blend;  // with a mask
};

// Standard sRGB decoding; the linear segment below 0.04045 avoids the power curve near black.
double ToLinear(double c) {
  return c < 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
// Inverse of `ToLinear`, with the matching linear threshold 0.0031308.
double ToSrgb(double l) {
  return l < 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

// Scales the HSV saturation of `rgb` by `f`.
cv::Vec3d ScaleSaturation(const cv::Vec3d& rgb, double f) {
  // HSV value is the largest channel, and `lo` is the smallest.
  const double v = std::max({rgb[0], rgb[1], rgb[2]});
  const double lo = std::min({rgb[0], rgb[1], rgb[2]});
  // Black and grey pixels have no hue to scale, and returning early also avoids dividing by zero
  // elsewhere.
  if (v <= 0 || v == lo) return rgb;
  // Each channel keeps its place between the grey at v and v itself.
  cv::Vec3d out;
  // New saturation is (v - lo) * f / v = s * f; e.g. (1, 0.5, 0) with f = 0.5 becomes (1, 0.75,
  // 0.5), with saturation 1 → 0.5.
  for (int i = 0; i < 3; ++i) out[i] = v - (v - rgb[i]) * f;
  return out;
}

// What the correction makes of one pixel (RGB in [0, 1]).
cv::Vec3d Expected(const cv::Vec3d& raw, double mask, const Correction& c) {
  // The plain channel mean of the raw pixel, used for the saturation, exposure and blend-back
  // steps alike.
  const double luminosity = (raw[0] + raw[1] + raw[2]) / 3;
  cv::Vec3d pix = raw;
  if (c.saturation != 1) {
    const double v = std::max({raw[0], raw[1], raw[2]});
    const double s = v > 0 ? (v - std::min({raw[0], raw[1], raw[2]})) / v : 0;
    // Saturation loss grows for dark, saturated pixels: raw (1, 0.5, 0) has s = 1 and luminosity
    // 0.5, so saturation 0.9 gives 1 - 0.1 * 0.5 * 1 = 0.95.
    const double scaled = s + (s * c.saturation - s) * (1 - luminosity) * s;
    pix = s > 0 ? ScaleSaturation(raw, scaled / s) : raw;
  }
  const double lum = c.luminosity_blend;
  // Bright pixels get less gain, but never less than min(mul, 1); e.g. mul 2, luminosity 0.5,
  // blend 0.5 gives max(4 * 0.9375, 1) = 3.75, while mul 0 gives 0.
  const double factor =
      std::max(c.mul * c.mul * (1 - luminosity * luminosity * lum * lum),
               std::min(c.mul, 1.0));
  cv::Vec3d out;
  for (int i = 0; i < 3; ++i) {
    // The S-curve wraps the exposure step: `DePunch` is applied before it and `Punch` after it,
    // only for positive strength, which is why a negative strength behaves as none.
    const double x =
        c.s_curve > 0 ? contrast::DePunch(pix[i], c.s_curve) : pix[i];
    // Gain and offset act in linear light, and the clamp keeps the result inside [0, 1] before it
    // is re-encoded.
    double adjusted =
        ToSrgb(std::clamp(ToLinear(x) * factor + c.add, 0.0, 1.0));
    if (c.s_curve > 0) adjusted = contrast::Punch(adjusted, c.s_curve);
    // Pulls bright pixels back towards the raw value; luminosity 1 with blend 0.5 lands halfway.
    adjusted += (raw[i] - adjusted) * luminosity * lum;
    if (c.background_blend) {
      // The person (mask 1) gets the full correction, and the background gets at least
      // `background_blend`; e.g. mask 0 and blend 0.5 keeps half the change.
      const double m = std::max(*c.background_blend, mask);
      adjusted = raw[i] + (adjusted - raw[i]) * m;
    }
    out[i] = adjusted;
  }
  return out;
}

class GlContrastBlendCalculatorTest : public orvanta::GlGraphTest {
 protected:
  // Runs one frame through a contrast blend node with `inputs` (beside
  // IMAGE: "MASK", "PERCENTILES", "AVG_BRIGHTNESS", "AVG_BRIGHTNESS_FG_BG",
  // "GAIN", each fed from the stream of its lower-case name) and the option
  // text `options`. Streams "image_gpu" (the input buffer), "out_gpu" and
  // "out" are returned.
  absl::StatusOr<PacketsByStream> Blend(const std::vector<std::string>& tags,
                                        const PacketsByStream& packets,
                                        const std::string& options) {
    // The image is always converted to a GPU buffer first; "image_gpu" is also returned, so tests
    // can compare buffer identity.
    std::string graph =
        "input_stream: \"image\" "
        "node { calculator: \"ImageFrameToGpuBufferCalculator\" "
        "input_stream: \"image\" output_stream: \"image_gpu\" } ";
    std::string node =
        "node { calculator: \"GlContrastBlendCalculator\" "
        "input_stream: \"IMAGE:image_gpu\" output_stream: \"IMAGE:out_gpu\" ";
    // Each tag becomes a graph input stream even when no packets are given for it, which is how
    // the "missing" cases model an absent statistic.
    for (const std::string& tag : tags) {
      std::string name = absl::AsciiStrToLower(tag);
      absl::StrAppend(&graph, "input_stream: \"", name, "\" ");
      // The mask arrives as an image frame and needs its own upload node; the contrast node then
      // reads "mask_gpu".
      if (tag == "MASK") {
        absl::StrAppend(&graph,
                        "node { calculator: "
                        "\"ImageFrameToGpuBufferCalculator\" input_stream: "
                        "\"mask\" output_stream: \"mask_gpu\" } ");
        name = "mask_gpu";
      }
      absl::StrAppend(&node, "input_stream: \"", tag, ":", name, "\" ");
    }
    // `options` lands inside the calculator's options extension, and the closing braces end the
    // extension, the options and the node, before the readback node is added.
    absl::StrAppend(
        &graph, node,
        "options { [kavemi.GlContrastBlendCalculatorOptions.ext] { ", options,
        " } } } node { calculator: \"GpuBufferToImageFrameCalculator\" "
        "input_stream: \"out_gpu\" output_stream: \"out\" }");
    PacketsByStream inputs = packets;
    // Always replaces any caller-supplied "image" entry with the test frame at timestamp 0.
    inputs["image"] = {nubrix::FramePacket(TestFrame(), 0)};
    return RunGraph(graph, inputs, {"image_gpu", "out_gpu", "out"});
  }
};

TEST_F(GlContrastBlendCalculatorTest, RendersTheCorrection) {
  // The options of the low-light graph.
  const std::string kLowLight =
      "lower_target_brightness: 0.03 upper_target_brightness: 0.97 "
      "bg_blend_strength: 0.5 max_allowed_gain: 2.04 "
      "luminosity_blend_strength: 0.5 s_curve_strength: 0.4 "
      "shadow_saturation_strength: 0.9 lower_percentile_weight: 0.27";
  const FloatPair kPercentiles = {0.01f, 0.45f};
  // Offset = lower target brightness minus the low percentile.
  const float add = 0.02f;  // 0.03 - 0.01
  // Computed with the same arguments as the low-light options, so the reference follows whatever
  // `ComputeExposureMultiplier` yields.
  const float low_light_mul = contrast::ComputeExposureMultiplier(
      add, 0.01f, 0.45f, 0.03f, 0.97f, 2.04f, 0.27f);
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    PacketsByStream packets;
    std::string options;
    Correction correction;
  };
  const Packet mask = nubrix::FramePacket(TestMask(), 0);
  const Packet percentiles = At0(orvanta::MakePacket<FloatPair>(kPercentiles));
  const auto fg_bg = [](float background) {
    return At0(orvanta::MakePacket<FloatPair>(0.3f, background));
  };
  const auto gain = [](float g) { return At0(orvanta::MakePacket<float>(g)); };
  // Defaults: targets 0.05 and 0.95, largest gain 2.
  Correction defaults;
  // Default targets 0.05 and 0.95 and gain 2, with the percentiles shared by every case; the
  // offset is 0.05 - 0.01 = 0.04.
  defaults.mul = contrast::ComputeExposureMultiplier(0.04f, 0.01f, 0.45f, 0.05f,
                                                     0.95f, 2.0f, 0);
  defaults.add = 0.04f;
  Correction low_light;
  low_light.mul = low_light_mul;
  low_light.add = add;
  low_light.luminosity_blend = 0.5;
  low_light.s_curve = 0.4;
  low_light.saturation = 0.9;
  // Copies, so every case starts from unmodified `low_light` or `defaults`.
  const auto with_blend = [](Correction c, double blend) {
    c.background_blend = blend;
    return c;
  };
  // Models the GAIN input as a factor on the exposure multiplier; the cases expect negative gains
  // as 0 and gains above 2 as 2.
  const auto times = [](Correction c, double g) {
    c.mul *= g;
    return c;
  };
  // With bg_blend_strength 0.5, the cases expect a background share equal to the larger of 0.5 and
  // 1 minus the background mean: 0.2 gives 0.8, and 0.9 gives 0.5.
  for (const Case& c : std::vector<Case>{
           {"defaults",
            {"PERCENTILES"},
            {{"percentiles", {percentiles}}},
            "",
            defaults},
           {"low-light options with a mask",
            {"PERCENTILES", "MASK"},
            {{"percentiles", {percentiles}}, {"mask", {mask}}},
            kLowLight,
            with_blend(low_light, 0.5)},
           // A dark background (mean 0.2) gets 1 - 0.2 of the correction.
           {"dark background",
            {"PERCENTILES", "MASK", "AVG_BRIGHTNESS_FG_BG"},
            {{"percentiles", {percentiles}},
             {"mask", {mask}},
             {"avg_brightness_fg_bg", {fg_bg(0.2f)}}},
            kLowLight,
            with_blend(low_light, 0.8)},
           {"bright background",
            {"PERCENTILES", "MASK", "AVG_BRIGHTNESS_FG_BG"},
            {{"percentiles", {percentiles}},
             {"mask", {mask}},
             {"avg_brightness_fg_bg", {fg_bg(0.9f)}}},
            kLowLight,
            with_blend(low_light, 0.5)},
           // No background mean for the frame: the configured share.
           {"background mean missing",
            {"PERCENTILES", "MASK", "AVG_BRIGHTNESS_FG_BG"},
            {{"percentiles", {percentiles}}, {"mask", {mask}}},
            kLowLight,
            with_blend(low_light, 0.5)},
           // A negative gain is 0: no exposure, the background fully in.
           {"gain -1 with a mask",
            {"PERCENTILES", "MASK", "GAIN"},
            {{"percentiles", {percentiles}},
             {"mask", {mask}},
             {"gain", {gain(-1)}}},
            "bg_blend_strength: 0.3",
            with_blend(times(defaults, 0),
                       contrast::AdjustBlendStrength(0.3f, 0))},
           {"gain 1.5",
            {"PERCENTILES", "GAIN"},
            {{"percentiles", {percentiles}}, {"gain", {gain(1.5f)}}},
            "",
            times(defaults, 1.5)},
           {"gain above 2 is 2",
            {"PERCENTILES", "GAIN"},
            {{"percentiles", {percentiles}}, {"gain", {gain(7)}}},
            "",
            times(defaults, 2)},
           // A negative S-curve is none.
           {"negative s-curve",
            {"PERCENTILES"},
            {{"percentiles", {percentiles}}},
            "s_curve_strength: -0.5",
            defaults},
           {"dim enough frame",
            {"PERCENTILES", "AVG_BRIGHTNESS"},
            {{"percentiles", {percentiles}},
             {"avg_brightness", {At0(orvanta::MakePacket<float>(0.4f))}}},
            "",
            defaults},
       }) {
    SCOPED_TRACE(c.name);
    auto out = Blend(c.tags, c.packets, c.options);
    ASSERT_TRUE(out.ok()) << out.status();
    // Exactly one frame must come out: one input frame, no drops.
    ASSERT_EQ((*out)["out"].size(), 1u);
    const cv::Mat result =
        orvanta::formats::MatView(&(*out)["out"][0].Get<orvanta::ImageFrame>());
    ASSERT_EQ(result.size(), cv::Size(kWidth, kHeight));
    const cv::Mat frame = TestFrame();
    const cv::Mat mask_mat = TestMask();
    // `worst` is the largest error against the reference, and `moved` is the largest change from
    // the input, both in 8-bit steps.
    double worst = 0;
    double moved = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const cv::Vec4b in = frame.at<cv::Vec4b>(y, x);
        const cv::Vec4b got = result.at<cv::Vec4b>(y, x);
        const cv::Vec3d expected =
            Expected(cv::Vec3d(in[0], in[1], in[2]) / 255.0,
                     mask_mat.at<cv::Vec4b>(y, x)[0] / 255.0, c.correction);
        for (int i = 0; i < 3; ++i) {
          worst = std::max(worst, std::abs(got[i] - 255 * expected[i]));
          moved =
              std::max(moved, std::abs(got[i] - static_cast<double>(in[i])));
        }
        // The correction must never touch alpha.
        ASSERT_EQ(got[3], 255);
      }
    }
    // One step of tolerance absorbs rounding and GPU float precision.
    EXPECT_LE(worst, 1.0);
    // The cases change the frame visibly.
    EXPECT_GE(moved, 10);
  }
}

// The threshold is 0.5: a mean of 0.6 passes the frame through, while exactly 0.5 is corrected, so
// only brightness strictly above it is skipped.
TEST_F(GlContrastBlendCalculatorTest, FramesWithoutStatisticsPassUnchanged) {
  const Packet percentiles =
      At0(orvanta::MakePacket<FloatPair>(FloatPair{0.01f, 0.45f}));
  const Packet mask = nubrix::FramePacket(TestMask(), 0);
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    PacketsByStream packets;
    bool passes;
  };
  // Missing percentiles, mask or average (declared but without a packet) each leave the frame as
  // it was.
  for (const Case& c : std::vector<Case>{
           {"too bright",
            {"PERCENTILES", "AVG_BRIGHTNESS"},
            {{"percentiles", {percentiles}},
             {"avg_brightness", {At0(orvanta::MakePacket<float>(0.6f))}}},
            true},
           {"at the threshold",
            {"PERCENTILES", "AVG_BRIGHTNESS"},
            {{"percentiles", {percentiles}},
             {"avg_brightness", {At0(orvanta::MakePacket<float>(0.5f))}}},
            false},
           {"no average",
            {"PERCENTILES", "AVG_BRIGHTNESS"},
            {{"percentiles", {percentiles}}},
            true},
           {"no percentiles", {"PERCENTILES"}, {}, true},
           {"no mask",
            {"PERCENTILES", "MASK"},
            {{"percentiles", {percentiles}}},
            true},
           {"all there",
            {"PERCENTILES", "MASK"},
            {{"percentiles", {percentiles}}, {"mask", {mask}}},
            false},
       }) {
    SCOPED_TRACE(c.name);
    auto out = Blend(c.tags, c.packets, "max_brightness_threshold: 0.5");
    ASSERT_TRUE(out.ok()) << out.status();
    // Reads "out_gpu" rather than "out", so the packet can be compared with the node's input.
    ASSERT_EQ((*out)["out_gpu"].size(), 1u);
    const Packet& output = (*out)["out_gpu"][0];
    // The forwarded or rendered packet keeps the frame's timestamp.
    EXPECT_EQ(output.Timestamp(), orvanta::Timestamp(0));
    // Passing means sending the input packet itself.
    EXPECT_EQ(&output.Get<orvanta::GpuBuffer>() ==
                  &(*out)["image_gpu"][0].Get<orvanta::GpuBuffer>(),
              c.passes);
  }
}

// Declaring both brightness inputs must fail the run with this message; no packets are needed.
TEST_F(GlContrastBlendCalculatorTest, AverageAndPairExcludeEachOther) {
  auto out =
      Blend({"PERCENTILES", "AVG_BRIGHTNESS", "AVG_BRIGHTNESS_FG_BG"}, {}, "");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.status().message(),
              HasSubstr("Only one of AVG_BRIGHTNESS_FG_BG and AVG_BRIGHTNESS "
                        "should be used"));
}

}  // namespace
}  // namespace kavemi
