/*
 * Runs the calculator in small graphs through the GlGraphTest harness, and checks output pixels at
 * chosen points. Helpers build filled-rectangle RenderData, uniform grey frames and calculator
 * options text. The CPU tests cover format handling, drawing order, the blank canvas and
 * configuration errors. The GPU tests pass frames through ImageFrameToGpuBufferCalculator and
 * GpuBufferToImageFrameCalculator around the overlay, so results can be read back as ImageFrames.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"
#include "util/render_data.pb.h"

namespace orvanta {
namespace {

using ::kavemi::ImageFormat;
using ::kavemi::RenderData;
using ::testing::HasSubstr;

// A filled rectangle in pixels at scale 1.
Packet FilledRect(int l, int t, int r, int b, int red, int green, int blue,
                  int64_t ts = 1) {
  // The default timestamp of 1 matches the frame helpers, so a rectangle and a frame land on the
  // same input set.
  RenderData data;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      absl::StrCat("render_annotations { color { r: ", red, " g: ", green,
                   " b: ", blue, " } filled_rectangle { rectangle { left: ", l,
                   " top: ", t, " right: ", r, " bottom: ", b, " } } }"),
      &data));
  return MakePacket<RenderData>(data).At(Timestamp(ts));
}

// A frame of `format` filled with byte value 50 in every channel.
Packet Grey(ImageFormat::Format format, int width, int height,
            int64_t ts = 1) {
  // Each row is filled separately because WidthStep can exceed width times channels; padding bytes
  // are left alone.
  auto frame = std::make_unique<ImageFrame>(format, width, height,
                                            ImageFrame::kDefaultAlignmentBoundary);
  for (int y = 0; y < height; ++y) {
    std::memset(frame->MutablePixelData() + y * frame->WidthStep(), 50,
                width * frame->NumberOfChannels());
  }
  return Adopt(frame.release()).At(Timestamp(ts));
}

// Returns all channels of pixel (x, y), following the frame's row stride.
std::vector<uint8_t> Pixel(const ImageFrame& frame, int x, int y) {
  const uint8_t* p = frame.PixelData() + y * frame.WidthStep() +
                     x * frame.NumberOfChannels();
  return std::vector<uint8_t>(p, p + frame.NumberOfChannels());
}

// Wraps option fields in the calculator's options extension, so tests can add them to a node.
std::string Options(const std::string& fields) {
  return absl::StrCat(
      "options { [kavemi.AnnotationOverlayCalculatorOptions.ext] { ", fields,
      " } }");
}

class AnnotationOverlayTest : public GlGraphTest {};

TEST_F(AnnotationOverlayTest, CpuFramesAndCanvas) {
  struct Case {
    ImageFormat::Format input;
    ImageFormat::Format output;
    std::vector<uint8_t> background, drawn;
  };
  const std::string cpu_graph = R"pb(
    input_stream: "in"
    input_stream: "a"
    input_stream: "b"
    node {
      calculator: "AnnotationOverlayCalculator"
      input_stream: "IMAGE:in"
      input_stream: "a"
      input_stream: "VECTOR:b"
      output_stream: "IMAGE:out"
    })pb";
  // GRAY8 input comes out as SRGB. With SRGBA the drawn pixel gets alpha 255 while the background
  // keeps 50 in every channel.
  for (const Case& c : std::vector<Case>{
           {ImageFormat::SRGB, ImageFormat::SRGB, {50, 50, 50}, {10, 20, 30}},
           {ImageFormat::SRGBA, ImageFormat::SRGBA, {50, 50, 50, 50},
            {10, 20, 30, 255}},
           {ImageFormat::GRAY8, ImageFormat::SRGB, {50, 50, 50},
            {10, 20, 30}},
       }) {
    SCOPED_TRACE(c.input);
    // The vector's rectangle is drawn last, over the untagged one.
    auto out = RunGraph(
        cpu_graph,
        {{"in", {Grey(c.input, 64, 48)}},
         {"a", {FilledRect(10, 10, 30, 30, 10, 20, 30)}},
         {"b",
          {MakePacket<std::vector<RenderData>>(std::vector<RenderData>{
               FilledRect(20, 20, 40, 40, 1, 1, 1).Get<RenderData>()})
               .At(Timestamp(1))}}},
        {"out"});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["out"].size(), 1u);
    const ImageFrame& frame = (*out)["out"][0].Get<ImageFrame>();
    EXPECT_EQ(frame.Format(), c.output);
    EXPECT_EQ(Pixel(frame, 5, 5), c.background);
    EXPECT_EQ(Pixel(frame, 15, 15), c.drawn);
    // At (25, 25) both rectangles overlap; the red value 1 shows that the VECTOR rectangle was
    // drawn last.
    EXPECT_EQ(Pixel(frame, 25, 25)[0], 1);
  }

  // No frame input: a canvas of the configured size and colour.
  auto out = RunGraph(
      absl::StrCat(R"pb(
        input_stream: "a"
        node {
          calculator: "AnnotationOverlayCalculator"
          input_stream: "a"
          output_stream: "IMAGE:out"
          )pb",
                   Options("canvas_width_px: 64 canvas_height_px: 48 "
                           "canvas_color { r: 7 g: 8 b: 9 }"),
                   "}"),
      {{"a", {FilledRect(10, 10, 30, 30, 10, 20, 30)}}}, {"out"});
  ASSERT_TRUE(out.ok()) << out.status();
  const ImageFrame& canvas = (*out)["out"][0].Get<ImageFrame>();
  EXPECT_EQ(canvas.Width(), 64);
  EXPECT_EQ(Pixel(canvas, 0, 0), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(Pixel(canvas, 15, 15), (std::vector<uint8_t>{10, 20, 30}));
}

TEST_F(AnnotationOverlayTest, CpuImageTakesTheCpuRoad) {
  // A CPU-backed Image on UIMAGE must come back CPU-backed, showing that the per-packet UsesGpu
  // check chose the CPU path.
  std::shared_ptr<ImageFrame> frame = MakeRgbaFrame(
      64, 48, [](int, int) { return Rgba{50, 50, 50, 255}; });
  auto out = RunGraph(R"pb(
    input_stream: "in"
    input_stream: "a"
    node {
      calculator: "AnnotationOverlayCalculator"
      input_stream: "UIMAGE:in"
      input_stream: "a"
      output_stream: "UIMAGE:out"
    })pb",
                      {{"in", {MakePacket<Image>(Image(frame)).At(Timestamp(1))}},
                       {"a", {FilledRect(10, 10, 30, 30, 10, 20, 30)}}},
                      {"out"});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["out"].size(), 1u);
  const Image& image = (*out)["out"][0].Get<Image>();
  EXPECT_FALSE(image.UsesGpu());
  ASSERT_TRUE(image.ConvertToCpu());
  auto view = formats::MatView(&image);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->at<cv::Vec4b>(15, 15), cv::Vec4b(10, 20, 30, 255));
  EXPECT_EQ(view->at<cv::Vec4b>(5, 5), cv::Vec4b(50, 50, 50, 255));
}

TEST_F(AnnotationOverlayTest, ConfigurationErrors) {
  struct Case {
    std::string node;
    std::string message;
  };
  // Each case must fail while the graph starts, with the given substring in the message. The cases
  // are a missing canvas width, a negative side, sides above 8192, a GPU output without a GPU
  // input, and a scale factor above 1.
  for (const Case& c : std::vector<Case>{
           {"input_stream: \"a\" output_stream: \"IMAGE:out\"",
            "options_.has_canvas_width_px()"},
           {"input_stream: \"a\" output_stream: \"IMAGE:out\" " +
                Options("canvas_width_px: -4 canvas_height_px: 4"),
            "canvas of -4x4 pixels; each side must be in [1, 8192]"},
           {"input_stream: \"a\" output_stream: \"IMAGE:out\" " +
                Options("canvas_width_px: 100000 canvas_height_px: 100000"),
            "canvas of 100000x100000 pixels"},
           {"input_stream: \"a\" output_stream: \"IMAGE_GPU:out\" " +
                Options("canvas_width_px: 4 canvas_height_px: 4"),
            "IMAGE_GPU output needs an IMAGE_GPU input"},
           {"input_stream: \"IMAGE_GPU:a\" output_stream: \"IMAGE_GPU:out\" " +
                Options("gpu_scale_factor: 1.5"),
            "gpu_scale_factor"},
       }) {
    SCOPED_TRACE(c.node);
    // The graph gets no packets; the failure comes from GetContract or Open.
    auto out = RunGraph(absl::StrCat("input_stream: \"a\" node { calculator: "
                                     "\"AnnotationOverlayCalculator\" ",
                                     c.node, " }"),
                        {}, {});
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
  }
}

class AnnotationOverlayGpuTest : public GlGraphTest {
 protected:
  // Converts the CPU frame to the GPU and back around the overlay. On failure it returns no
  // packets, so the callers' size assertions fail too.
  std::vector<Packet> Overlay(const std::string& options,
                              const PacketsByStream& inputs) {
    auto out = RunGraph(absl::StrCat(R"pb(
      input_stream: "in"
      input_stream: "a"
      node {
        calculator: "ImageFrameToGpuBufferCalculator"
        input_stream: "in"
        output_stream: "gpu"
      }
      node {
        calculator: "AnnotationOverlayCalculator"
        input_stream: "IMAGE_GPU:gpu"
        input_stream: "a"
        output_stream: "IMAGE_GPU:drawn"
        )pb", options, R"pb(
      }
      node {
        calculator: "GpuBufferToImageFrameCalculator"
        input_stream: "drawn"
        output_stream: "out"
      })pb"),
                        inputs, {"out"});
    EXPECT_TRUE(out.ok()) << out.status();
    return out.ok() ? (*out)["out"] : std::vector<Packet>{};
  }
};

Packet RgbaGrey(int width, int height, int64_t ts = 1) {
  return Adopt(MakeRgbaFrame(width, height, [](int, int) {
                 return Rgba{50, 50, 50, 255};
               }).release())
      .At(Timestamp(ts));
}

// The 1918-wide frame rounds to 1920, giving a 960x540 canvas. Points just inside the rectangle
// edges (104, 195) and just outside (90, 210) show that the half-size canvas is stretched back
// onto the right frame pixels.
TEST_F(AnnotationOverlayGpuTest, HalfScaleCanvasLandsWhereTheFrameWasAsked) {
  auto out = Overlay(Options("gpu_scale_factor: 0.5"),
                     {{"in", {RgbaGrey(1918, 1080)}},
                      {"a", {FilledRect(100, 100, 200, 200, 200, 0, 0)}}});
  ASSERT_EQ(out.size(), 1u);
  const ImageFrame& frame = out[0].Get<ImageFrame>();
  ASSERT_EQ(frame.Width(), 1918);
  EXPECT_EQ(PixelAt(frame, 150, 150), (Rgba{200, 0, 0, 255}));
  EXPECT_EQ(PixelAt(frame, 104, 104), (Rgba{200, 0, 0, 255}));
  EXPECT_EQ(PixelAt(frame, 195, 195), (Rgba{200, 0, 0, 255}));
  EXPECT_EQ(PixelAt(frame, 90, 150), (Rgba{50, 50, 50, 255}));
  EXPECT_EQ(PixelAt(frame, 210, 150), (Rgba{50, 50, 50, 255}));
}

// (2,2,2) equals kTransparent, so the frame's grey shows. (3,2,2) is one byte step away, beyond
// the shader's 0.001 tolerance, so it is drawn.
TEST_F(AnnotationOverlayGpuTest, ReservedGreyIsTransparent) {
  auto out = Overlay("", {{"in", {RgbaGrey(64, 48)}},
                          {"a", {FilledRect(0, 0, 20, 20, 2, 2, 2)}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(PixelAt(out[0].Get<ImageFrame>(), 10, 10), (Rgba{50, 50, 50, 255}));
  out = Overlay("", {{"in", {RgbaGrey(64, 48)}},
                     {"a", {FilledRect(0, 0, 20, 20, 3, 2, 2)}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(PixelAt(out[0].Get<ImageFrame>(), 10, 10), (Rgba{3, 2, 2, 255}));
}

// A strip along the top eight canvas rows appears near the bottom of the read-back frame (y 45),
// not at the top (y 2), when the frame does not use a top-left origin.
TEST_F(AnnotationOverlayGpuTest, BottomLeftFramesGetTheCanvasFlipped) {
  auto out = Overlay(Options("gpu_uses_top_left_origin: false"),
                     {{"in", {RgbaGrey(64, 48)}},
                      {"a", {FilledRect(0, 0, 64, 8, 200, 0, 0)}}});
  ASSERT_EQ(out.size(), 1u);
  const ImageFrame& frame = out[0].Get<ImageFrame>();
  EXPECT_EQ(PixelAt(frame, 30, 2), (Rgba{50, 50, 50, 255}));
  EXPECT_EQ(PixelAt(frame, 30, 45), (Rgba{200, 0, 0, 255}));
}

// The second, larger frame forces a new canvas texture. Its output shows only the second
// rectangle: (45,45) stays grey, so nothing from the first frame's canvas carries over.
TEST_F(AnnotationOverlayGpuTest, CanvasFollowsAFrameSizeChange) {
  auto out = Overlay("", {{"in", {RgbaGrey(64, 48, 1), RgbaGrey(128, 96, 2)}},
                          {"a",
                           {FilledRect(40, 40, 50, 50, 200, 0, 0, 1),
                            FilledRect(100, 80, 120, 90, 0, 200, 0, 2)}}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(PixelAt(out[0].Get<ImageFrame>(), 45, 45), (Rgba{200, 0, 0, 255}));
  const ImageFrame& second = out[1].Get<ImageFrame>();
  EXPECT_EQ(PixelAt(second, 110, 85), (Rgba{0, 200, 0, 255}));
  EXPECT_EQ(PixelAt(second, 45, 45), (Rgba{50, 50, 50, 255}));
  EXPECT_EQ(PixelAt(second, 90, 85), (Rgba{50, 50, 50, 255}));
}

}  // namespace
}  // namespace orvanta
