/*
 * Tests the calculator end to end. Convert runs one node from graph input "in" to observed output
 * "out" on a single frame. PixelFrame makes a 2x1 frame whose two pixels are equal, and FirstPixel
 * reads back the first pixel. One table checks each conversion's format, width, timestamp and
 * values; another checks three failures by message.
 */
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using kavemi::ImageFormat;
using ::testing::HasSubstr;

// Runs one ColorConvertCalculator with the given ports on `frame`.
absl::StatusOr<std::vector<Packet>> Convert(const std::string& ports,
                                            Packet frame) {
  kavemi::CalculatorGraphConfig config;
  // The string leaves the node open for ports, which must name the streams "in" and "out"; the
  // trailing "}" closes it.
  google::protobuf::TextFormat::ParseFromString(
      absl::StrCat(R"(input_stream: "in"
                      node { calculator: "ColorConvertCalculator" )",
                   ports, "}"),
      &config);
  CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  std::vector<Packet> out;
  // The callback appends into out, which outlives the run because WaitUntilDone returns first.
  RETURN_IF_ERROR(graph.ObserveOutputStream("out", [&](const Packet& p) {
    out.push_back(p);
    return absl::OkStatus();
  }));
  RETURN_IF_ERROR(graph.StartRun({}));
  RETURN_IF_ERROR(graph.AddPacketToInputStream("in", frame));
  // Closing the sources lets the graph finish. WaitUntilDone then returns the run's error, which
  // is how a failing Process reaches the Errors test.
  RETURN_IF_ERROR(graph.CloseAllPacketSources());
  RETURN_IF_ERROR(graph.WaitUntilDone());
  return out;
}

// The pixel's bytes are copied once per column, at offset x * pixel.size(). The frame's format is
// independent of the tags, which lets a test send a frame that does not fit its tag.
Packet PixelFrame(ImageFormat::Format format, std::vector<uint8_t> pixel) {
  auto frame = std::make_unique<ImageFrame>(format, 2, 1);
  for (int x = 0; x < 2; ++x) {
    std::copy(pixel.begin(), pixel.end(),
              frame->MutablePixelData() + x * pixel.size());
  }
  return Adopt(frame.release()).At(Timestamp(3));
}

// Both pixels are equal, so the first stands for the frame.
std::vector<uint8_t> FirstPixel(const ImageFrame& frame) {
  return std::vector<uint8_t>(
      frame.PixelData(), frame.PixelData() + frame.NumberOfChannels());
}

TEST(ColorConvertCalculatorTest, ConvertsEachRow) {
  struct Case {
    const char* in;
    const char* out;
    ImageFormat::Format in_format;
    std::vector<uint8_t> pixel;
    ImageFormat::Format out_format;
    std::vector<uint8_t> expected;
  };
  // RGB (100, 50, 200) to grey is about 0.299 * 100 + 0.587 * 50 + 0.114 * 200 = 82.05, hence 82.
  // The swap cases reverse the first three bytes and keep the fourth.
  for (const Case& c : std::vector<Case>{
           {"RGBA_IN", "RGB_OUT", ImageFormat::SRGBA, {10, 20, 30, 40},
            ImageFormat::SRGB, {10, 20, 30}},
           {"GRAY_IN", "RGB_OUT", ImageFormat::GRAY8, {90}, ImageFormat::SRGB,
            {90, 90, 90}},
           {"RGB_IN", "GRAY_OUT", ImageFormat::SRGB, {100, 50, 200},
            ImageFormat::GRAY8, {82}},
           {"RGB_IN", "RGBA_OUT", ImageFormat::SRGB, {1, 2, 3},
            ImageFormat::SRGBA, {1, 2, 3, 255}},
           {"BGRA_IN", "RGBA_OUT", ImageFormat::SRGBA, {1, 2, 3, 4},
            ImageFormat::SRGBA, {3, 2, 1, 4}},
           {"RGBA_IN", "BGRA_OUT", ImageFormat::SRGBA, {1, 2, 3, 4},
            ImageFormat::SBGRA, {3, 2, 1, 4}},
           {"BGR_IN", "RGB_OUT", ImageFormat::SRGB, {1, 2, 3},
            ImageFormat::SRGB, {3, 2, 1}},
       }) {
    SCOPED_TRACE(absl::StrCat(c.in, " -> ", c.out));
    auto out = Convert(absl::StrCat("input_stream: \"", c.in,
                                    ":in\" output_stream: \"", c.out,
                                    ":out\""),
                       PixelFrame(c.in_format, c.pixel));
    ASSERT_TRUE(out.ok()) << out.status();
    // One frame in gives exactly one frame out.
    ASSERT_EQ(out->size(), 1u);
    const ImageFrame& frame = (*out)[0].Get<ImageFrame>();
    EXPECT_EQ((*out)[0].Timestamp(), Timestamp(3));
    EXPECT_EQ(frame.Format(), c.out_format);
    EXPECT_EQ(frame.Width(), 2);
    EXPECT_EQ(FirstPixel(frame), c.expected);
  }
}

TEST(ColorConvertCalculatorTest, Errors) {
  struct Case {
    const char* ports;
    Packet frame;
    const char* message;
  };
  // GRAY_IN to RGBA_OUT has no row, and a second output fails GetContract. A three-channel frame
  // under GRAY_IN makes OpenCV throw, which Convert turns into a status.
  for (const Case& c : std::vector<Case>{
           {R"(input_stream: "GRAY_IN:in" output_stream: "RGBA_OUT:out")",
            PixelFrame(ImageFormat::GRAY8, {1}),
            "Unsupported image format conversion."},
           {R"(input_stream: "RGB_IN:in" output_stream: "RGBA_OUT:out"
               output_stream: "GRAY_OUT:other")",
            PixelFrame(ImageFormat::SRGB, {1, 2, 3}),
            "Only one output stream is allowed."},
           // Channels that do not fit the tag: an error, not an exception.
           {R"(input_stream: "GRAY_IN:in" output_stream: "RGB_OUT:out")",
            PixelFrame(ImageFormat::SRGB, {1, 2, 3}),
            "cannot convert a frame of format 1 on GRAY_IN"},
       }) {
    SCOPED_TRACE(c.message);
    auto out = Convert(c.ports, c.frame);
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace orvanta
