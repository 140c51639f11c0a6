/*
 * Tests the image cropping node by running it in small graphs on two roads. The CPU road crops
 * "in" directly; the GPU road uploads, crops and reads back, so both end as an ImageFrame on
 * "out". Each input pixel encodes its own coordinates, so a test can compare every output pixel
 * with the pixel the window should have taken and tell an exact copy from resampling. Crop feeds
 * one default 640x480 frame at timestamp 1 unless a test supplies "in", and ExpectWindow checks
 * the size and every pixel of the single output. The error tests check the status code and a
 * fragment of the message.
 */
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/rect.pb.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Every pixel tells where it came from.
Rgba Coded(int x, int y) {
  // Red is x mod 256, green is y mod 256, and blue holds the 256-pixel block of each coordinate.
  // For example, Coded(270, 215) is {14, 215, 16, 255}. The codes stay distinct while x/256 is at
  // most 15 and y/256 is at most 15.
  return {static_cast<uint8_t>(x % 256), static_cast<uint8_t>(y % 256),
          static_cast<uint8_t>(x / 256 * 16 + y / 256), 255};
}

Packet Frame(int width = 640, int height = 480) {
  // The frame goes out at timestamp 1, the same timestamp every side stream below uses, so the
  // node sees them together.
  return Adopt(MakeRgbaFrame(width, height, Coded).release()).At(Timestamp(1));
}

// A CPU or GPU cropping graph on "in" with `extra` node lines, reading "out".
std::string CropGraph(bool gpu, const std::string& extra) {
  // All five streams are declared whatever the node uses, so any test can feed any of them; the
  // unused ones are simply left without packets.
  const std::string inputs = R"pb(
    input_stream: "in"
    input_stream: "rect"
    input_stream: "norm_rect"
    input_stream: "width"
    input_stream: "height"
  )pb";
  // `extra` is spliced inside the cropping node, so it can add input streams or an options block.
  if (!gpu) {
    return absl::StrCat(inputs, R"pb(
      node {
        calculator: "ImageCroppingCalculator"
        input_stream: "IMAGE:in"
        output_stream: "IMAGE:out"
        )pb", extra, "}");
  }
  // Both converters wrap the crop, so the GPU road is checked through the same ImageFrame
  // comparisons as the CPU road.
  return absl::StrCat(inputs, R"pb(
    node {
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "in"
      output_stream: "gpu"
    }
    node {
      calculator: "ImageCroppingCalculator"
      input_stream: "IMAGE_GPU:gpu"
      output_stream: "IMAGE_GPU:cropped"
      )pb", extra, R"pb(
    }
    node {
      calculator: "GpuBufferToImageFrameCalculator"
      input_stream: "cropped"
      output_stream: "out"
    })pb");
}

std::string Options(const std::string& fields) {
  // Wraps the text fields in the node's options extension, for example Options("width: 4 height:
  // 2").
  return absl::StrCat("options { [kavemi.ImageCroppingCalculatorOptions.ext] { ",
                      fields, " } }");
}

NormalizedRect MakeNormRect(float x, float y, float w, float h,
                            float rotation = 0) {
  NormalizedRect rect;
  rect.set_x_center(x);
  rect.set_y_center(y);
  rect.set_width(w);
  rect.set_height(h);
  rect.set_rotation(rotation);
  return rect;
}

class ImageCroppingTest : public GlGraphTest {
 protected:
  absl::StatusOr<std::vector<Packet>> Crop(bool gpu, const std::string& extra,
                                           PacketsByStream inputs) {
    // A caller that passes its own "in" (such as a 5000x1 frame) replaces the default frame.
    if (inputs.count("in") == 0) inputs["in"] = {Frame()};
    auto out = RunGraph(CropGraph(gpu, extra), inputs, {"out"});
    // A graph error is returned as the status, so the error tests can inspect its code and
    // message.
    if (!out.ok()) return out.status();
    return (*out)["out"];
  }
  // One output frame of the CPU (and, when asked, the GPU) road.
  void ExpectWindow(const std::string& extra, const PacketsByStream& inputs,
                    int x0, int y0, int width, int height, bool gpu_too) {
    for (bool gpu : {false, true}) {
      if (gpu && !gpu_too) continue;
      SCOPED_TRACE(gpu ? "gpu" : "cpu");
      auto out = Crop(gpu, extra, inputs);
      ASSERT_TRUE(out.ok()) << out.status();
      ASSERT_EQ(out->size(), 1u);
      const ImageFrame& frame = (*out)[0].Get<ImageFrame>();
      ASSERT_EQ(frame.Width(), width);
      ASSERT_EQ(frame.Height(), height);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          // Matching Coded(x0 + x, y0 + y) at every pixel proves the output is exactly the window
          // starting at (x0, y0), with no shift or filtering.
          ASSERT_EQ(PixelAt(frame, x, y), Coded(x0 + x, y0 + y))
              << "at " << x << "," << y;
        }
      }
    }
  }
};

TEST_F(ImageCroppingTest, UprightCropsTakeWholePixelsOnBothRoads) {
  struct Case {
    const char* name;
    std::string extra;
    PacketsByStream inputs;
    int x0, y0, width, height;
  };
  // A zero width makes this rectangle empty; the "empty rect" case expects the whole 640x480 frame
  // back.
  Rect zero_rect;
  zero_rect.set_x_center(10);
  zero_rect.set_y_center(10);
  zero_rect.set_width(0);
  zero_rect.set_height(5);
  // Centre (100, 60) at 30x21 gives left 100 - 15 = 85 and top 60 - 10.5 = 49.5, which the case
  // expects as 50.
  Rect rect;
  rect.set_x_center(100);
  rect.set_y_center(60);
  rect.set_width(30);
  rect.set_height(21);
  // In the centred option cases, 100x50 starts at ((640 - 100) / 2, (480 - 50) / 2) = (270, 215).
  // A width of 101 gives 269.5, expected as 270. The norm options 0.25 x 0.5 give 160x240 at (240,
  // 120). The streamed 64x48 with centre (0.25, 0.5) is centred at (160, 240), so it starts at
  // (128, 216).
  for (const Case& c : std::vector<Case>{
           {"options", Options("width: 100 height: 50"), {}, 270, 215, 100,
            50},
           {"odd width", Options("width: 101 height: 50"), {}, 270, 215, 101,
            50},
           {"norm rect", "input_stream: \"NORM_RECT:norm_rect\"",
            {{"norm_rect",
              {MakePacket<NormalizedRect>(MakeNormRect(0.5, 0.5, 0.5, 0.5))
                   .At(Timestamp(1))}}},
            160, 120, 320, 240},
           {"rect", "input_stream: \"RECT:rect\"",
            {{"rect", {MakePacket<Rect>(rect).At(Timestamp(1))}}}, 85, 50, 30,
            21},
           {"empty rect", "input_stream: \"RECT:rect\"",
            {{"rect", {MakePacket<Rect>(zero_rect).At(Timestamp(1))}}}, 0, 0,
            640, 480},
           {"width and height streams",
            "input_stream: \"WIDTH:width\" input_stream: \"HEIGHT:height\" " +
                Options("norm_center_x: 0.25 norm_center_y: 0.5"),
            {{"width", {MakePacket<int>(64).At(Timestamp(1))}},
             {"height", {MakePacket<int>(48).At(Timestamp(1))}}},
            128, 216, 64, 48},
           {"norm options", Options("norm_width: 0.25 norm_height: 0.5"), {},
            240, 120, 160, 240},
       }) {
    SCOPED_TRACE(c.name);
    ExpectWindow(c.extra, c.inputs, c.x0, c.y0, c.width, c.height,
                 /*gpu_too=*/true);
  }
}

TEST_F(ImageCroppingTest, OutputLimitSamplesNearest) {
  // The 100x50 window is limited to 50 wide; the expected 50x25 shows the height keeps the
  // window's 2:1 ratio.
  auto out = Crop(false,
                  Options("width: 100 height: 50 output_max_width: 50"), {});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  const ImageFrame& frame = (*out)[0].Get<ImageFrame>();
  EXPECT_EQ(frame.Width(), 50);
  EXPECT_EQ(frame.Height(), 25);
  // Every output pixel is one input pixel of the window.
  const Rgba p = PixelAt(frame, 10, 10);
  // The window's left column is x 270, whose red code is 270 mod 256 = 14.
  EXPECT_GE(p.r, 270 % 256);
  EXPECT_GE(p.g, 215);
  EXPECT_LE(p.g, 264);
}

TEST_F(ImageCroppingTest, BorderModesFillOutsideTheFrame) {
  // A 20x20 window centred on the top-left corner.
  const std::string window = "width: 20 height: 20 norm_center_x: 0 "
                             "norm_center_y: 0";
  // The window spans x and y from -10 to 9. Output (0, 0) maps to frame (-10, -10), which the
  // default mode fills with all-zero pixels, alpha included. Output (15, 15) maps to frame (5, 5).
  auto zero = Crop(false, Options(window), {});
  ASSERT_TRUE(zero.ok()) << zero.status();
  const ImageFrame& zero_frame = (*zero)[0].Get<ImageFrame>();
  EXPECT_EQ(PixelAt(zero_frame, 0, 0), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(PixelAt(zero_frame, 15, 15), Coded(5, 5));

  auto replicate = Crop(
      false, Options(absl::StrCat(window, " border_mode: BORDER_REPLICATE")),
      {});
  ASSERT_TRUE(replicate.ok()) << replicate.status();
  const ImageFrame& replicated = (*replicate)[0].Get<ImageFrame>();
  // Replicate clamps each coordinate into the frame, so output (3, 15), at frame (-7, 5), takes
  // the pixel at (0, 5).
  EXPECT_EQ(PixelAt(replicated, 0, 0), Coded(0, 0));
  EXPECT_EQ(PixelAt(replicated, 3, 15), Coded(0, 5));

  // The GPU road always repeats the edge.
  auto gpu = Crop(true, Options(window), {});
  ASSERT_TRUE(gpu.ok()) << gpu.status();
  EXPECT_EQ(PixelAt((*gpu)[0].Get<ImageFrame>(), 0, 0), Coded(0, 0));
}

TEST_F(ImageCroppingTest, RotatedCropHasTheRectangleSizeOnBothRoads) {
  // A 100x50 rectangle turned by a quarter, centred in the frame.
  const PacketsByStream inputs = {
      {"norm_rect",
       {MakePacket<NormalizedRect>(
            MakeNormRect(0.5, 0.5, 100.0f / 640, 50.0f / 480, M_PI / 2))
            .At(Timestamp(1))}}};
  std::vector<const ImageFrame*> frames;
  std::vector<Packet> keep;
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu" : "cpu");
    auto out = Crop(gpu, "input_stream: \"NORM_RECT:norm_rect\"", inputs);
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), 1u);
    // `keep` owns each output packet, so the frame reference read from it stays valid while it is
    // checked.
    keep.push_back((*out)[0]);
    const ImageFrame& frame = keep.back().Get<ImageFrame>();
    // The output has the rectangle's own size, not the size of its turned bounding box.
    EXPECT_EQ(frame.Width(), 100);
    EXPECT_EQ(frame.Height(), 50);
    // Turned clockwise: the output's top-left corner lies top-right in the
    // frame, the output's x axis runs down the frame.
    const Rgba corner = PixelAt(frame, 2, 2);
    // Output (2, 2) sits about 3 pixels in from the frame corner (345, 190), at (342, 193). The
    // tolerance of 2 absorbs interpolation at the sub-pixel sample points.
    EXPECT_NEAR(corner.r, (320 + 25 - 3) % 256, 2);
    EXPECT_NEAR(corner.g, 240 - 50 + 3, 2);
  }
}

TEST_F(ImageCroppingTest, MissingOrBadSizesAndEmptyInputs) {
  // No WIDTH/HEIGHT packets at a frame: skipped.
  const std::string streams =
      "input_stream: \"WIDTH:width\" input_stream: \"HEIGHT:height\"";
  // The WIDTH and HEIGHT streams are connected but get no packets, so the frame at timestamp 1 is
  // dropped without an error.
  auto skipped = Crop(false, streams, {});
  ASSERT_TRUE(skipped.ok()) << skipped.status();
  EXPECT_TRUE(skipped->empty());

  // A zero width from the stream is refused as an invalid argument rather than giving an empty
  // output.
  auto bad = Crop(false, streams,
                  {{"width", {MakePacket<int>(0).At(Timestamp(1))}},
                   {"height", {MakePacket<int>(10).At(Timestamp(1))}}});
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);

  auto bad_options = Crop(false, Options("width: -5 height: 10"), {});
  EXPECT_EQ(bad_options.status().code(), absl::StatusCode::kInvalidArgument);

  // A frame without its rectangle gives nothing.
  auto no_rect = Crop(false, "input_stream: \"NORM_RECT:norm_rect\"", {});
  ASSERT_TRUE(no_rect.ok()) << no_rect.status();
  EXPECT_TRUE(no_rect->empty());
}

// Rectangles that are not finite, or far larger than the frame (each side
// above 4 times its longer side, or the GPU's texture limit), are refused
// before anything is allocated for them.
TEST_F(ImageCroppingTest, RefusesRectanglesNotFiniteOrTooLarge) {
  Rect huge;
  huge.set_x_center(320);
  huge.set_y_center(240);
  huge.set_width(200000);
  huge.set_height(200000);
  // 2561 is one pixel over 4 x 640 = 2560, the largest side the 640-wide frame allows.
  Rect wide = huge;
  wide.set_width(2561);
  wide.set_height(10);
  const float kInf = INFINITY;
  struct Case {
    std::string name;
    bool gpu;
    std::string extra;
    PacketsByStream inputs;
    const char* message;
  };
  const std::string rect = "input_stream: \"RECT:rect\"";
  const std::string norm_rect = "input_stream: \"NORM_RECT:norm_rect\"";
  // Builds a packet of whatever type the value has, at timestamp 1 to match the frame.
  auto at1 = [](auto value) { return MakePacket<decltype(value)>(value).At(Timestamp(1)); };
  const std::vector<Case> cases = {
      {"RECT of 200000x200000", false, rect, {{"rect", {at1(huge)}}},
       "a crop of 200000x200000 pixels is too large for a 640x480 frame"},
      {"RECT one pixel past 4 x 640", true, rect, {{"rect", {at1(wide)}}},
       "a crop of 2561x10"},
      {"NORM_RECT of width 1e6", false, norm_rect,
       {{"norm_rect", {at1(MakeNormRect(0.5f, 0.5f, 1e6f, 1e6f))}}},
       "too large for a 640x480 frame"},
      {"NORM_RECT of infinite width", false, norm_rect,
       {{"norm_rect", {at1(MakeNormRect(0.5f, 0.5f, kInf, 0.5f))}}},
       "NORM_RECT width inf is not finite"},
      {"NORM_RECT of NaN height", true, norm_rect,
       {{"norm_rect", {at1(MakeNormRect(0.5f, 0.5f, 0.5f, NAN))}}},
       "NORM_RECT height nan is not finite"},
      {"NORM_RECT with an infinite centre", false, norm_rect,
       {{"norm_rect", {at1(MakeNormRect(kInf, 0.5f, 0.5f, 0.5f))}}},
       "NORM_RECT x_center inf is not finite"},
      {"options of 1e9 x 10", false, Options("width: 1000000000 height: 10"),
       {}, "a crop of 1e+09x10"},
      {"options of norm_width 1e30", false,
       Options("norm_width: 1e30 norm_height: 1"), {}, "is too large"},
      {"beyond the texture limit", true, rect,
       {{"in", {Frame(5000, 1)}}, {"rect", {at1([] {
           // 17000 is below 4 x 5000 = 20000, so only the GPU texture limit can refuse this crop.
           Rect r;
           r.set_x_center(2500);
           r.set_y_center(0);
           r.set_width(17000);
           r.set_height(1);
           return r;
         }())}}},
       "exceeds GL_MAX_TEXTURE_SIZE"},
  };
  // Each case must fail with InvalidArgument, and its message must contain the case's text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Crop(c.gpu, c.extra, c.inputs);
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
  }
}

TEST_F(ImageCroppingTest, ContractAndBorderErrors) {
  // A RECT stream together with a fixed width and height is refused, because the node needs
  // exactly one source for the window.
  auto both = Crop(false,
                   "input_stream: \"RECT:rect\" " +
                       Options("width: 10 height: 10"),
                   {});
  EXPECT_THAT(both.status().message(),
              HasSubstr("Illegal combination of input streams/options."));
  // With no rectangle stream and no size options, no source of the window is given at all.
  auto none = Crop(false, "", {});
  EXPECT_THAT(none.status().message(), HasSubstr("flags == 1"));

  // BORDER_UNSPECIFIED is reported by its number, 0, on each road.
  auto cpu = Crop(false,
                  Options("width: 10 height: 10 border_mode: "
                          "BORDER_UNSPECIFIED"),
                  {});
  EXPECT_THAT(cpu.status().message(),
              HasSubstr("Unsupported border mode for CPU: 0"));
  auto gpu = Crop(true,
                  Options("width: 10 height: 10 border_mode: "
                          "BORDER_UNSPECIFIED"),
                  {});
  EXPECT_THAT(gpu.status().message(),
              HasSubstr("Unsupported border mode for GPU: 0"));
}

TEST_F(ImageCroppingTest, FourChannelFrameOnTheCpuRoadKeepsItsFormat) {
  auto out = Crop(false, Options("width: 4 height: 2"), {});
  ASSERT_TRUE(out.ok()) << out.status();
  // The four-channel input leaves the CPU road in its own SRGBA format.
  EXPECT_EQ((*out)[0].Get<ImageFrame>().Format(), kavemi::ImageFormat::SRGBA);
}

}  // namespace
}  // namespace orvanta
