/*
 * Runs ImageTransformationCalculator graphs on coded or flat RGBA frames and checks the output
 * pixels, sizes, letterbox padding and headers. Graph builds either a CPU graph or a GPU one that
 * places the calculator between ImageFrame-to-GpuBuffer and GpuBuffer-to-ImageFrame conversions,
 * so the same checks cover both roads. TransformationOptions supplies the calculator's options
 * text. Transform runs one frame through and copies out the single output frame and its padding.
 * Most tests loop over both roads, while the resize-filter test and the constant_padding check run
 * on the CPU road only.
 */
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/formats/video_stream_header.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"
#include "opencv2/imgproc.hpp"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Every pixel tells where it came from.
Rgba CodedColor(int x, int y) {
  // Red and green hold x and y modulo 256, and blue holds the high parts as 16 * (x / 256) + y /
  // 256, so every pixel of a 640x480 frame is decoded without loss. For example, pixel (320, 240)
  // is {64, 240, 16, 255}, and r + 256 * (b / 16) gives back 320.
  return {static_cast<uint8_t>(x % 256), static_cast<uint8_t>(y % 256),
          static_cast<uint8_t>(x / 256 * 16 + y / 256), 255};
}

// A whole CodedColor frame in a packet at timestamp 1; side-stream packets meant to pair with it
// must use that timestamp.
Packet CodedFrame(int width = 640, int height = 480) {
  return Adopt(MakeRgbaFrame(width, height, CodedColor).release())
      .At(Timestamp(1));
}

// Both roads share the four declared inputs and the padding output. extra is spliced into the
// transformation node's body before its closing brace, so it can add input streams as well as
// options. On the GPU road the frame is uploaded to "gpu", transformed and read back to "out", so
// callers get an ImageFrame either way.
std::string Graph(bool gpu, const std::string& extra) {
  const std::string inputs = R"pb(
    input_stream: "in"
    input_stream: "rotation"
    input_stream: "dims"
    input_stream: "header"
    output_stream: "padding"
  )pb";
  if (!gpu) {
    return absl::StrCat(inputs, R"pb(
      node {
        calculator: "ImageTransformationCalculator"
        input_stream: "IMAGE:in"
        output_stream: "IMAGE:out"
        output_stream: "LETTERBOX_PADDING:padding"
        )pb", extra, "}");
  }
  return absl::StrCat(inputs, R"pb(
    node {
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "in"
      output_stream: "gpu"
    }
    node {
      calculator: "ImageTransformationCalculator"
      input_stream: "IMAGE_GPU:gpu"
      output_stream: "IMAGE_GPU:transformed"
      output_stream: "LETTERBOX_PADDING:padding"
      )pb", extra, R"pb(
    }
    node {
      calculator: "GpuBufferToImageFrameCalculator"
      input_stream: "transformed"
      output_stream: "out"
    })pb");
}

// fields is proto text such as "rotation_mode: ROTATION_90", placed inside the calculator's
// options extension.
std::string TransformationOptions(const std::string& fields) {
  return absl::StrCat(
      "options { [kavemi.ImageTransformationCalculatorOptions.ext] { ", fields,
      " } }");
}

class ImageTransformationTest : public GlGraphTest {
 protected:
  // The output frame and letterbox padding of one frame on one road.
  void Transform(bool gpu, const std::string& extra, ImageFrame* out,
                 std::array<float, 4>* padding, PacketsByStream inputs = {},
                 Packet frame = CodedFrame()) {
    // The frame is added after the caller's side streams and replaces any "in" entry they carried.
    inputs["in"] = {frame};
    // Only "out" and "padding" are collected, and each must carry exactly one packet for the
    // single input frame.
    auto result = RunGraph(Graph(gpu, extra), inputs, {"out", "padding"});
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_EQ((*result)["out"].size(), 1u);
    ASSERT_EQ((*result)["padding"].size(), 1u);
    const ImageFrame& frame_out = (*result)["out"][0].Get<ImageFrame>();
    // Copies the pixels so the frame outlives the result map, which owns the packet that Get
    // refers into.
    ASSERT_TRUE(
        out->CopyFrom(frame_out, ImageFrame::kDefaultAlignmentBoundary).ok());
    *padding = (*result)["padding"][0].Get<std::array<float, 4>>();
  }
};

TEST_F(ImageTransformationTest, TurnsAndFlipsAgreeBetweenRoads) {
  struct Case {
    std::string options;
    int width, height;
    // Where output pixel (x, y) comes from in the 640x480 input.
    std::pair<int, int> (*source)(int x, int y);
  };
  // Each source lambda inverts its transform. ROTATION_90 yields a 480x640 output whose pixel (0,
  // 0) comes from input (639, 0). Adding flip_horizontally mirrors x, so pixel (0, 0) then comes
  // from input (639, 479).
  for (const Case& c : std::vector<Case>{
           {"", 640, 480, [](int x, int y) { return std::pair{x, y}; }},
           {"rotation_mode: ROTATION_90", 480, 640,
            [](int x, int y) { return std::pair{639 - y, x}; }},
           {"rotation_mode: ROTATION_180", 640, 480,
            [](int x, int y) { return std::pair{639 - x, 479 - y}; }},
           {"rotation_mode: ROTATION_270", 480, 640,
            [](int x, int y) { return std::pair{y, 479 - x}; }},
           {"flip_horizontally: true", 640, 480,
            [](int x, int y) { return std::pair{639 - x, y}; }},
           {"flip_vertically: true", 640, 480,
            [](int x, int y) { return std::pair{x, 479 - y}; }},
           {"flip_vertically: true flip_horizontally: true", 640, 480,
            [](int x, int y) { return std::pair{639 - x, 479 - y}; }},
           {"rotation_mode: ROTATION_90 flip_horizontally: true", 480, 640,
            [](int x, int y) { return std::pair{639 - y, 479 - x}; }},
       }) {
    for (bool gpu : {false, true}) {
      SCOPED_TRACE(absl::StrCat(c.options, gpu ? " gpu" : " cpu"));
      ImageFrame out;
      std::array<float, 4> padding;
      Transform(gpu, TransformationOptions(c.options), &out, &padding);
      ASSERT_EQ(out.Width(), c.width);
      ASSERT_EQ(out.Height(), c.height);
      // Nothing is resized, so no letterbox padding is reported.
      EXPECT_EQ(padding, (std::array<float, 4>{0, 0, 0, 0}));
      // Sampling every 7th row and 5th column keeps the loop short but still reaches columns and
      // rows past 256, where the blue channel carries the high part.
      for (int y = 0; y < c.height; y += 7) {
        for (int x = 0; x < c.width; x += 5) {
          const auto [sx, sy] = c.source(x, y);
          ASSERT_EQ(PixelAt(out, x, y), CodedColor(sx, sy)) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(ImageTransformationTest, FitLetterboxesWithThePaddingColour) {
  // A flat grey frame makes every picture pixel 100 under any filter, so only the bars stand out.
  const Packet grey = Adopt(MakeRgbaFrame(640, 480, [](int, int) {
                              return Rgba{100, 100, 100, 255};
                            }).release())
                          .At(Timestamp(1));
  const std::string fit =
      "output_width: 300 output_height: 300 scale_mode: FIT "
      "padding_color { red: 10 green: 20 blue: 30 }";
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu" : "cpu");
    ImageFrame out;
    std::array<float, 4> padding;
    Transform(gpu, TransformationOptions(fit), &out, &padding, {}, grey);
    ASSERT_EQ(out.Width(), 300);
    ASSERT_EQ(out.Height(), 300);
    // Fitting 640x480 into 300x300 scales by 300 / 640 = 0.46875, giving 300x225. The 75 spare
    // rows give 37.5 / 300 = 0.125 in the second and fourth entries and zero in the others.
    EXPECT_EQ(padding, (std::array<float, 4>{0, 0.125, 0, 0.125}));
    // Bars of 37 rows above and 38 below the 225-row picture.
    const Rgba bar = {10, 20, 30, static_cast<uint8_t>(gpu ? 255 : 0)};
    // Rows 37, 261 and 262, where bar meets picture, are left unchecked.
    EXPECT_EQ(PixelAt(out, 150, 0), bar);
    EXPECT_EQ(PixelAt(out, 150, 36), bar);
    EXPECT_EQ(PixelAt(out, 150, 38).r, 100);
    EXPECT_EQ(PixelAt(out, 150, 260).r, 100);
    EXPECT_EQ(PixelAt(out, 150, 263), bar);
    EXPECT_EQ(PixelAt(out, 150, 299), bar);
  }
  // Without constant padding the CPU road repeats the edge rows.
  ImageFrame out;
  std::array<float, 4> padding;
  // CPU road only, with the same options plus constant_padding: false.
  Transform(
      false,
      TransformationOptions(absl::StrCat(fit, " constant_padding: false")),
      &out, &padding, {}, grey);
  EXPECT_EQ(PixelAt(out, 150, 0), (Rgba{100, 100, 100, 255}));
}

TEST_F(ImageTransformationTest, FillAndCropCoversTheOutputExactly) {
  // NEAREST copies coded pixels without mixing them, so the coordinates can be decoded from the
  // output.
  const std::string fill =
      "output_width: 300 output_height: 300 scale_mode: FILL_AND_CROP "
      "interpolation_mode: NEAREST";
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu" : "cpu");
    ImageFrame out;
    std::array<float, 4> padding;
    Transform(gpu, TransformationOptions(fill), &out, &padding);
    ASSERT_EQ(out.Width(), 300);
    ASSERT_EQ(out.Height(), 300);
    EXPECT_EQ(padding, (std::array<float, 4>{0, 0, 0, 0}));
    // Scaled by 0.625 to 400x300, the middle 300 columns kept: the centre
    // stays the centre and the left edge is input column 80.
    const Rgba centre = PixelAt(out, 150, 150);
    // Decodes x as r + 256 * (b / 16); at the centre, input (320, 240), that is 64 + 256 * 1.
    EXPECT_NEAR(centre.r + 256 * (centre.b / 16), 320, 2);
    // Row 240 is below 256, so green alone gives y.
    EXPECT_NEAR(centre.g, 240, 2);
    const Rgba left = PixelAt(out, 0, 150);
    // (400 - 300) / 2 = 50 scaled columns are dropped on each side, and 50 / 0.625 = 80.
    EXPECT_NEAR(left.r, 80, 2);
  }
}

TEST_F(ImageTransformationTest, StretchShrinksByAreaOnlyWhenBothSidesShrink) {
  // Every third column white; 640 -> 300 columns tells the filters apart.
  auto stripe = [](int x, int) {
    const uint8_t v = x % 3 == 0 ? 255 : 0;
    return Rgba{v, v, v, 255};
  };
  // A separate copy of the stripe frame, resized with OpenCV to give the expected row.
  const std::unique_ptr<ImageFrame> input = MakeRgbaFrame(640, 480, stripe);
  struct Case {
    std::string options;
    int width, height, filter;
  };
  // The expected filter is INTER_AREA when width and height both shrink, INTER_LINEAR when only
  // the width shrinks, and INTER_NEAREST when NEAREST is asked for.
  for (const Case& c : std::vector<Case>{
           {"output_width: 300 output_height: 240", 300, 240, cv::INTER_AREA},
           {"output_width: 300 output_height: 480", 300, 480,
            cv::INTER_LINEAR},
           {"output_width: 300 output_height: 240 interpolation_mode: NEAREST",
            300, 240, cv::INTER_NEAREST},
       }) {
    SCOPED_TRACE(c.options);
    ImageFrame out;
    std::array<float, 4> padding;
    // Only the CPU road is compared with OpenCV's resize.
    Transform(
        false, TransformationOptions(c.options), &out, &padding, {},
        Adopt(MakeRgbaFrame(640, 480, stripe).release()).At(Timestamp(1)));
    cv::Mat expected;
    cv::resize(formats::MatView(input.get()), expected, cv::Size(c.width, c.height),
               0, 0, c.filter);
    ASSERT_EQ(out.Width(), c.width);
    ASSERT_EQ(out.Height(), c.height);
    // The stripes are constant down each column, so row 0's red channel is enough to show the
    // horizontal filter.
    for (int x = 0; x < c.width; ++x) {
      ASSERT_EQ(PixelAt(out, x, 0).r, expected.at<cv::Vec4b>(0, x)[0]) << x;
    }
  }
}

TEST_F(ImageTransformationTest, RotationStreamOfOddDegreesTurnsNothing) {
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu" : "cpu");
    ImageFrame out;
    std::array<float, 4> padding;
    // With 45 on the ROTATION_DEGREES stream, the ROTATION_90 option is not applied either: the
    // frame comes out 640 wide and unturned.
    Transform(gpu,
              absl::StrCat("input_stream: \"ROTATION_DEGREES:rotation\" ",
                           TransformationOptions("rotation_mode: ROTATION_90")),
              &out, &padding,
              {{"rotation", {MakePacket<int>(45).At(Timestamp(1))}}});
    EXPECT_EQ(out.Width(), 640);
    EXPECT_EQ(PixelAt(out, 10, 20), CodedColor(10, 20));
  }
}

TEST_F(ImageTransformationTest, OutputDimensionsStreamWithoutPacketDrops) {
  // The dims packet is at timestamp 2 while the frame is at 1, so the frame has no matching
  // dimensions; the run still succeeds and produces no output frame.
  auto result = RunGraph(
      Graph(false, "input_stream: \"OUTPUT_DIMENSIONS:dims\""),
      {{"in", {CodedFrame()}},
       {"dims", {MakePacket<std::pair<int, int>>(32, 24).At(Timestamp(2))}}},
      {"out"});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_TRUE((*result)["out"].empty());
}

TEST_F(ImageTransformationTest, VideoPrestreamHeaderFollowsTheOutputSize) {
  // The node text is left open so each run appends its own fields and closing brace.
  const std::string cpu = R"pb(
    input_stream: "in"
    input_stream: "header"
    input_stream: "dims"
    node {
      calculator: "ImageTransformationCalculator"
      input_stream: "IMAGE:in"
      input_stream: "VIDEO_PRESTREAM:header"
      output_stream: "IMAGE:out"
      output_stream: "VIDEO_PRESTREAM:header_out"
      )pb";
  VideoHeader header;
  header.width = 640;
  header.height = 480;
  const Packet header_packet =
      MakePacket<VideoHeader>(header).At(Timestamp::PreStream());
  auto result = RunGraph(
      absl::StrCat(cpu, TransformationOptions("rotation_mode: ROTATION_270"),
                   "}"),
      {{"header", {header_packet}}, {"in", {CodedFrame()}}}, {"header_out"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["header_out"].size(), 1u);
  // ROTATION_270 swaps the sides, so the 640x480 header comes out 480 wide.
  EXPECT_EQ((*result)["header_out"][0].Get<VideoHeader>().width, 480);
  EXPECT_EQ((*result)["header_out"][0].Timestamp(), Timestamp::PreStream());

  // Adds an OUTPUT_DIMENSIONS stream to a node that has VIDEO_PRESTREAM; the run fails with the
  // message about dimension-changing transformations, even though no packets are fed.
  result = RunGraph(
      absl::StrCat(cpu, "input_stream: \"OUTPUT_DIMENSIONS:dims\" }"), {},
      {});
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.status().message(),
              HasSubstr("If specifying VIDEO_PRESTREAM, the transformations "
                        "that affect the dimensions of the frames"));
}

}  // namespace
}  // namespace orvanta
