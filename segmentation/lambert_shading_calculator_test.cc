/*
 * Runs LambertShadingCalculator in GL test graphs and checks its pixels. Each run converts
 * ImageFrames to GpuBuffers, feeds the node those buffers together with any float light streams,
 * and converts its output back for comparison. A CPU copy of the shader's formulas checks the
 * shading under the default light. The other tests cover the mask and albedo factors, the mirrored
 * x stream, light values kept between packets, pass-through when normals are missing, the debug
 * modes, and the checks on options and node tags.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"
#include "segmentation/image_test_util.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::ImageFrame;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::HasSubstr;

constexpr int kWidth = 16;
constexpr int kHeight = 8;

Packet Frame(const cv::Mat& mat, int64_t t) {
  return orvanta::Adopt(FrameOf(mat, kavemi::ImageFormat::SRGBA).release())
      .At(Timestamp(t));
}

cv::Mat Uniform(cv::Scalar rgba) {
  return cv::Mat(kHeight, kWidth, CV_8UC4, rgba);
}

// A grey gradient, so that the sRGB curve is exercised over a range.
cv::Mat Gradient() {
  cv::Mat mat(kHeight, kWidth, CV_8UC4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Values run from 20 up to 20 + 150 + 21 = 191, so none overflow a uchar; the three channels
      // differ, so a channel mix-up would show.
      const uchar v = static_cast<uchar>(20 + 10 * x + 3 * y);
      mat.at<cv::Vec4b>(y, x) = cv::Vec4b(v, v / 2, 255 - v, 255);
    }
  }
  return mat;
}

// A normal facing the camera.
const cv::Scalar kFacing(128, 128, 255, 255);

// Mean of the first channel over columns [from, to).
double MeanRed(const cv::Mat& mat, int from, int to) {
  // With a grey image and a white light every colour channel shades alike, so one channel stands
  // for all.
  return cv::mean(mat.colRange(from, to))[0];
}

// The frames of one run, per stream; the float streams per timestamp.
struct Inputs {
  std::vector<cv::Mat> images = {};
  // The default normals face the camera and the mask is full, so every pixel is lit unless a test
  // overrides them.
  cv::Mat normals = Uniform(kFacing);
  cv::Mat mask = Uniform(cv::Scalar::all(255));
  std::optional<cv::Mat> albedo = std::nullopt;
  // Timestamps without a normals packet.
  std::vector<int64_t> no_normals_at = {};
  // Keyed by node tag; the stream's name is the tag in lower case.
  std::map<std::string, std::vector<std::pair<int64_t, float>>> floats = {};
};

class LambertShadingCalculatorTest : public orvanta::GlGraphTest {
 protected:
  absl::StatusOr<std::vector<cv::Mat>> Run(const std::string& options,
                                           const Inputs& in) {
    PacketsByStream inputs;
    std::string uploads, node_inputs;
    // Each image stream gets its own ImageFrameToGpuBufferCalculator node, and the shading node
    // reads the converted stream under the given tag.
    auto upload = [&](const std::string& tag, const std::string& name) {
      absl::StrAppend(&uploads, "input_stream: \"", name, "\" ",
                      "node { calculator: \"ImageFrameToGpuBufferCalculator\" "
                      "input_stream: \"",
                      name, "\" output_stream: \"", name, "_gpu\" } ");
      absl::StrAppend(&node_inputs, "input_stream: \"", tag, ":", name,
                      "_gpu\" ");
    };
    upload("IMAGE", "image");
    upload("NORMALS", "normals");
    upload("MASK", "mask");
    if (in.albedo) upload("ALBEDO", "albedo");
    for (size_t t = 0; t < in.images.size(); ++t) {
      inputs["image"].push_back(Frame(in.images[t], t));
      // A timestamp listed in no_normals_at sends no normals packet, so at that time the node's
      // NORMALS input is empty.
      if (std::find(in.no_normals_at.begin(), in.no_normals_at.end(), t) ==
          in.no_normals_at.end()) {
        inputs["normals"].push_back(Frame(in.normals, t));
      }
      inputs["mask"].push_back(Frame(in.mask, t));
      if (in.albedo) inputs["albedo"].push_back(Frame(*in.albedo, t));
    }
    for (const auto& [tag, values] : in.floats) {
      const std::string name = absl::AsciiStrToLower(tag);
      absl::StrAppend(&uploads, "input_stream: \"", name, "\" ");
      absl::StrAppend(&node_inputs, "input_stream: \"", tag, ":", name, "\" ");
      // Float packets are sent only at their listed timestamps, which need not cover every frame.
      for (const auto& [t, v] : values) {
        inputs[name].push_back(orvanta::MakePacket<float>(v).At(Timestamp(t)));
      }
    }
    const std::string config = absl::StrCat(
        uploads,
        R"pb(node {
               calculator: "GpuBufferToImageFrameCalculator"
               input_stream: "out_gpu"
               output_stream: "out"
             }
             node { calculator: "LambertShadingCalculator"
                    output_stream: "OUTPUT:out_gpu")pb",
        node_inputs,
        "options { [kavemi.nubrix.LambertShadingCalculatorOptions.ext] { ",
        options, " } } }");
    // Graph failures, including rejected options, are returned for the caller to inspect.
    ASSIGN_OR_RETURN(PacketsByStream out, RunGraph(config, inputs, {"out"}));
    std::vector<cv::Mat> results;
    for (const Packet& p : out["out"]) {
      // Outputs must arrive one per frame in timestamp order, so the vector index is the frame's
      // timestamp.
      RET_CHECK_EQ(p.Timestamp().Value(), static_cast<int64_t>(results.size()));
      // The view only borrows the packet's pixels, so clone copies them out.
      results.push_back(
          orvanta::formats::MatView(&p.Get<ImageFrame>()).clone());
    }
    return results;
  }

  // One frame through the node; the test fails on an error.
  cv::Mat RunOne(const std::string& options, Inputs in) {
    // A single gradient frame is used unless the test supplies images.
    if (in.images.empty()) in.images = {Gradient()};
    absl::StatusOr<std::vector<cv::Mat>> out = Run(options, in);
    EXPECT_TRUE(out.ok()) << out.status();
    // An empty Mat marks a failure that has already been reported, so callers check for it before
    // reading pixels.
    if (!out.ok() || out->size() != in.images.size()) return cv::Mat();
    return out->back();
  }
};

// The same sRGB curves as the shader's, in double precision.
double SrgbToLinear(double c) {
  return c < 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double LinearToSrgb(double c) {
  return c < 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

// The shading of one channel value at texture coordinate (s, t) for a
// camera-facing normal, a full mask and the default light.
double Shaded(double value, double s, double t, double u, double intensity) {
  // Mirrors the shader with light_pos y 0.5 and z 1: theta = pi/2 makes cos theta 0, which puts
  // the light in the plane y = 0, and u picks phi. The normal is taken as (0, 0, 1), so visibility
  // is the z part of the unit vector to the light, and the default falloff applies.
  const double kPi = 3.1415926538;
  const double theta = 0.5 * kPi, phi = (1 - u) * kPi + kPi / 2;
  const double lx = std::sin(theta) * std::sin(phi), ly = std::cos(theta),
               lz = -std::sin(theta) * std::cos(phi);
  const double dx = lx - (s - 0.5), dy = ly - (t - 0.5), dz = lz;
  const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double attenuation = 1 / (0.1 + 0.4 * d + 0.5 * d * d);
  const double visibility = std::clamp(dz / d, 0.0, 1.0);
  const double light = visibility * intensity * attenuation;
  // value / 255 brings the 8-bit channel to 0..1. The result can exceed 255, which the caller
  // clips because the output saturates.
  return LinearToSrgb(SrgbToLinear(value / 255) * (1 + light)) * 255;
}

TEST_F(LambertShadingCalculatorTest, ShadesAsTheFormulasSay) {
  const cv::Mat image = Uniform(cv::Scalar(60, 60, 60, 255));
  // A white light, so each channel gets the same light.
  const cv::Mat out = RunOne(
      "light_color { r: 255 g: 255 b: 255 } light_pos_x: 0.3 light_pos_y: 0.5 "
      "light_pos_z: 1.0",
      {.images = {image}});
  ASSERT_FALSE(out.empty());
  for (int x : {0, 7, 15}) {
    SCOPED_TRACE(x);
    // Texture coordinates of texel centres: column x samples at (x + 0.5) / 16 and row 3 at 3.5 /
    // 8.
    const double s = (x + 0.5) / kWidth, t = (3 + 0.5) / kHeight;
    const double expected = std::min(255.0, Shaded(60, s, t, 0.3, 1.0));
    // 1.5 allows for 8-bit rounding and for kFacing being only nearly (0, 0, 1) once 128 is
    // decoded.
    EXPECT_NEAR(out.at<cv::Vec4b>(3, x)[0], expected, 1.5);
    EXPECT_EQ(out.at<cv::Vec4b>(3, x)[3], 255);
  }
}

TEST_F(LambertShadingCalculatorTest, ZeroMaskKeepsTheImage) {
  // With mask 0 the light factor is 1 + 0, so only the sRGB round trip acts, within one level.
  const cv::Mat out = RunOne("", {.mask = Uniform(cv::Scalar(0, 0, 0, 255))});
  ASSERT_FALSE(out.empty());
  EXPECT_LE(MaxDifference(out, Gradient()), 1);
}

TEST_F(LambertShadingCalculatorTest, AlbedoScalesTheLight) {
  const cv::Mat image = Uniform(cv::Scalar(80, 80, 80, 255));
  // Without an albedo input the factor is 1: the person is lit.
  const cv::Mat without = RunOne("", {.images = {image}});
  // An albedo of 0 leaves it unlit; of 1, as without one.
  const cv::Mat dark = RunOne(
      "", {.images = {image}, .albedo = Uniform(cv::Scalar(0, 0, 0, 255))});
  const cv::Mat full =
      RunOne("", {.images = {image}, .albedo = Uniform(cv::Scalar::all(255))});
  ASSERT_FALSE(without.empty() || dark.empty() || full.empty());
  // The default light lifts the 80 grey above 90.
  EXPECT_GT(cv::mean(without)[0], 90);
  EXPECT_LE(MaxDifference(dark, image), 1);
  EXPECT_LE(MaxDifference(full, without), 1);
}

TEST_F(LambertShadingCalculatorTest, LightXStreamMirrorsTheOption) {
  const cv::Mat image = Uniform(cv::Scalar(60, 60, 60, 255));
  const std::string at = "light_pos_y: 0.5 light_pos_z: 1.0 light_pos_x: ";
  const cv::Mat option_left = RunOne(at + "0.25", {.images = {image}});
  const cv::Mat option_right = RunOne(at + "0.75", {.images = {image}});
  // The streams set the same y and z as the options and x as 0.25, which the node mirrors.
  const cv::Mat stream = RunOne("", {.images = {image},
                                     .floats = {{"LIGHTX", {{0, 0.25f}}},
                                                {"LIGHTY", {{0, 0.5f}}},
                                                {"LIGHTZ", {{0, 1.0f}}}}});
  ASSERT_FALSE(option_left.empty() || option_right.empty() || stream.empty());
  const int half = kWidth / 2;
  // Option 0.25 gives phi = 1.25 pi and a light at negative x, nearer the left columns, so the
  // left half is brighter; 0.75 mirrors this.
  EXPECT_GT(MeanRed(option_left, 0, half), MeanRed(option_left, half, kWidth));
  EXPECT_LT(MeanRed(option_right, 0, half),
            MeanRed(option_right, half, kWidth));
  // The stream's 0.25 is u = 0.75.
  EXPECT_LE(MaxDifference(stream, option_right), 1);
}

TEST_F(LambertShadingCalculatorTest, LightValuesPersistBetweenPackets) {
  const cv::Mat image = Uniform(cv::Scalar(60, 60, 60, 255));
  absl::StatusOr<std::vector<cv::Mat>> out =
      Run("", {.images = {image, image, image},
               .floats = {{"INTENSITY", {{0, 0.0f}, {2, 1.0f}}}}});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 3u);
  // Intensity 0 makes the light term 0, which leaves the image within rounding.
  EXPECT_LE(MaxDifference((*out)[0], image), 1);
  // No intensity at 1: the 0 of frame 0 still holds.
  EXPECT_LE(MaxDifference((*out)[1], image), 1);
  // Intensity 1 returns at frame 2 and lifts the 60 grey above 70.
  EXPECT_GT(cv::mean((*out)[2])[0], 70);
}

TEST_F(LambertShadingCalculatorTest, MissingNormalsPassTheFrameThrough) {
  const cv::Mat image = Gradient();
  absl::StatusOr<std::vector<cv::Mat>> out =
      Run("", {.images = {image, image}, .no_normals_at = {1}});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 2u);
  // Frame 0 is shaded, so it differs clearly from the input.
  EXPECT_GT(MaxDifference((*out)[0], image), 5);
  // Frame 1 is the forwarded input packet itself, so not even sRGB rounding touches it.
  EXPECT_EQ(MaxDifference((*out)[1], image), 0);
}

TEST_F(LambertShadingCalculatorTest, DebugModes) {
  // Reference frame: the default options on the gradient.
  const cv::Mat final_frame = RunOne("", {});
  struct Case {
    std::string options;
    cv::Scalar expected;  // Per channel; negative: compare with the lit frame.
  };
  // RENDER_FINAL adds no define, and the ring-light options here are valid, so both must match the
  // default frame exactly. RENDER_MASK shows the full mask as white, RENDER_NORMALS returns the
  // normals texture unchanged, and RENDER_INTENSITY at 0.5 gives 0.5 * 255 = 127.5, expected as
  // 128 within one level.
  for (const Case& c : std::vector<Case>{
           {"debug_mode: RENDER_FINAL", cv::Scalar::all(-1)},
           {"ring_light_radius: 0.5 number_of_lights: 3", cv::Scalar::all(-1)},
           {"debug_mode: RENDER_MASK", cv::Scalar(255, 255, 255, 255)},
           {"debug_mode: RENDER_NORMALS", kFacing},
           {"debug_mode: RENDER_INTENSITY light_intensity: 0.5",
            cv::Scalar(128, 128, 128, 255)},
           // Light at u 0.5, v 0.5, distance 1: straight ahead, (0, 0, 1).
           {"debug_mode: RENDER_LIGHT_DIR", cv::Scalar(0, 0, 255, 255)},
       }) {
    SCOPED_TRACE(c.options);
    const cv::Mat out = RunOne(c.options, {});
    ASSERT_FALSE(out.empty());
    if (c.expected[0] < 0) {
      EXPECT_EQ(MaxDifference(out, final_frame), 0);
    } else {
      EXPECT_LE(MaxDifference(out, Uniform(c.expected)), 1);
    }
  }
}

TEST_F(LambertShadingCalculatorTest, RefusesBadOptionsAndNodes) {
  const std::string lights = "Number of lights must be > 0.";
  const std::string ring = "Ring light radius must be between 0-1.";
  // Each bad option fails Open with InvalidArgument. A ring radius of 0 or 1 is outside the open
  // range, just as -0.5 is.
  for (const auto& [options, message] :
       std::vector<std::pair<std::string, std::string>>{
           {"number_of_lights: 0", lights},
           {"ring_light_radius: 1.0", ring},
           {"ring_light_radius: 0.0", ring},
           {"ring_light_radius: -0.5", ring}}) {
    SCOPED_TRACE(options);
    absl::StatusOr<std::vector<cv::Mat>> out =
        Run(options, {.images = {Gradient()}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(out.status().message(), HasSubstr(message));
  }
  // Each node lacks one required tag, or names its output OUT instead of OUTPUT, and must fail
  // FillExpectations with that tag's message before any packet is sent.
  for (const auto& [node, message] :
       std::vector<std::pair<std::string, std::string>>{
           {R"(input_stream: "NORMALS:n" input_stream: "MASK:m"
               output_stream: "OUTPUT:o")",
            "IMAGE input not set."},
           {R"(input_stream: "IMAGE:i" input_stream: "MASK:m"
               output_stream: "OUTPUT:o")",
            "NORMALS input not set."},
           {R"(input_stream: "IMAGE:i" input_stream: "NORMALS:n"
               output_stream: "OUTPUT:o")",
            "MASK input not set."},
           {R"(input_stream: "IMAGE:i" input_stream: "NORMALS:n"
               input_stream: "MASK:m" output_stream: "OUT:o")",
            "OUTPUT not set."}}) {
    absl::StatusOr<PacketsByStream> out = RunGraph(
        absl::StrCat(R"(input_stream: "i" input_stream: "n" input_stream: "m"
                       node { calculator: "LambertShadingCalculator" )",
                     node, "}"),
        {}, {});
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.status().message(), HasSubstr(message));
  }
}

}  // namespace
}  // namespace kavemi::nubrix
