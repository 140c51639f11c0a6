/*
 * Runs GlScalerCalculator inside small graphs and checks pixel order after rotation and flips,
 * output sizes, FIT padding values, FILL_AND_CROP cropping, option errors, rotation and size
 * streams, side-packet options, and when an earlier output buffer is emitted again. Most tests
 * upload a CPU ImageFrame through ImageFrameToGpuBufferCalculator, scale it, and read it back
 * through GpuBufferToImageFrameCalculator; ScalerGraph builds that graph text. Each test calls
 * RunGraph from the GlGraphTest fixture with packets per input stream, then inspects the packets
 * collected on the named output streams.
 */
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gl_scaler_calculator.pb.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Four opaque colours that differ pairwise, so each corner of the 2x2 frame can be found after
// rotation or flipping; kClear is the fully transparent value expected in padding bars.
constexpr Rgba kA = {255, 0, 0, 255}, kB = {0, 255, 0, 255},
               kC = {0, 0, 255, 255}, kD = {255, 255, 0, 255},
               kClear = {0, 0, 0, 0};

// Uploads "in", scales it with the given options (and extra node lines) and
// reads "out" back.
std::string ScalerGraph(const std::string& options,
                        const std::string& extra = "") {
  // `extra` is spliced into the scaler node after its output stream and before the options block,
  // so callers can add further stream lines; `options` lands inside the extension braces.
  return absl::StrCat(R"pb(
    input_stream: "in"
    node {
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "in"
      output_stream: "gpu"
    }
    node {
      calculator: "GlScalerCalculator"
      input_stream: "VIDEO:gpu"
      output_stream: "VIDEO:scaled"
      )pb", extra, R"pb(
      options { [kavemi.GlScalerCalculatorOptions.ext] { )pb", options,
                      R"pb( } }
    }
    node {
      calculator: "GpuBufferToImageFrameCalculator"
      input_stream: "scaled"
      output_stream: "out"
    }
  )pb");
}

// Row 0 (first in memory): A B; row 1: C D.
std::unique_ptr<ImageFrame> QuadFrame() {
  // The generator receives column x and row y and indexes pixels[y][x], so the first inner array
  // is row 0.
  return MakeRgbaFrame(2, 2, [](int x, int y) {
    const Rgba pixels[2][2] = {{kA, kB}, {kC, kD}};
    return pixels[y][x];
  });
}

constexpr Rgba kSolid = {10, 20, 30, 255};

std::unique_ptr<ImageFrame> SolidFrame(int width, int height) {
  return MakeRgbaFrame(width, height, [](int, int) { return kSolid; });
}

// Adopt takes ownership of the released frame; the timestamp defaults to 1, and tests that send
// several frames pass distinct values.
Packet Quad(int64_t ts = 1) {
  return Adopt(QuadFrame().release()).At(Timestamp(ts));
}

Packet Solid(int width, int height, int64_t ts = 1) {
  return Adopt(SolidFrame(width, height).release()).At(Timestamp(ts));
}

using ScalerTest = GlGraphTest;

TEST_F(ScalerTest, RotatesAndFlipsReadBackPixels) {
  struct Case {
    const char* options;
    std::vector<Rgba> expected;  // row 0 then row 1
  };
  // Expected pixels are row-major. With rotation 90 the top-right B becomes the top-left, so the
  // image turns counterclockwise. 450 gives the same result as 90, so rotations wrap modulo 360.
  for (const Case& c : std::vector<Case>{
           {"", {kA, kB, kC, kD}},
           {"rotation: 90", {kB, kD, kA, kC}},
           {"rotation: 450", {kB, kD, kA, kC}},
           {"rotation: 180", {kD, kC, kB, kA}},
           {"rotation: 270", {kC, kA, kD, kB}},
           // Negative rotations count clockwise: -90 is 270.
           {"rotation: -90", {kC, kA, kD, kB}},
           {"flip_horizontal: true", {kB, kA, kD, kC}},
           {"flip_vertical: true", {kC, kD, kA, kB}},
       }) {
    SCOPED_TRACE(c.options);
    // Nearest-neighbour sampling keeps each output pixel equal to one source colour; filtering
    // could blend the four colours and break the exact comparison.
    auto result = RunGraph(
        ScalerGraph(absl::StrCat("use_nearest_neighbor_interpolation: true ",
                                 c.options)),
        {{"in", {Quad()}}}, {"out"});
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_EQ((*result)["out"].size(), 1u);
    EXPECT_EQ(Pixels((*result)["out"][0].Get<ImageFrame>()), c.expected);
  }
}

TEST_F(ScalerTest, UntaggedPortsAreTakenByIndex) {
  std::string graph =
      ScalerGraph("use_nearest_neighbor_interpolation: true rotation: 90");
  // Drops the VIDEO tags, which are 9 and 12 characters long, so the scaler sees untagged streams.
  // The output must still match the rotation-90 case of the previous test.
  graph.replace(graph.find("VIDEO:gpu"), 9, "gpu");
  graph.replace(graph.find("VIDEO:scaled"), 12, "scaled");
  auto result = RunGraph(graph, {{"in", {Quad()}}}, {"out"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["out"].size(), 1u);
  EXPECT_EQ(Pixels((*result)["out"][0].Get<ImageFrame>()),
            (std::vector<Rgba>{kB, kD, kA, kC}));
}

TEST_F(ScalerTest, OutputSizeFollowsTheRoundingTable) {
  struct Case {
    int width, height;
    const char* options;
    int out_width, out_height;
  };
  // The expected sizes fit this rule: with output_scale set, each side is rounded to the nearest
  // multiple of 4, halves up, so 250 becomes 252, and scale 0.5 turns 125 into 124 and 50 into 52.
  // Without it the input size is kept. Rotation 90 swaps a derived size, explicit width and height
  // are used as given, and a width without a height falls back to the input size.
  for (const Case& c : std::vector<Case>{
           {250, 100, "output_scale: 1", 252, 100},
           {250, 100, "", 250, 100},
           {250, 100, "output_scale: 0.5", 124, 52},
           {250, 100, "output_scale: 1 rotation: 90", 100, 252},
           {640, 480, "rotation: 90", 480, 640},
           {640, 480, "output_width: 320 output_height: 240 rotation: 90", 320,
            240},
           {640, 480, "output_width: 320", 640, 480},
       }) {
    SCOPED_TRACE(absl::StrCat(c.width, "x", c.height, " ", c.options));
    auto result = RunGraph(ScalerGraph(c.options),
                           {{"in", {Solid(c.width, c.height)}}}, {"out"});
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_EQ((*result)["out"].size(), 1u);
    const ImageFrame& out = (*result)["out"][0].Get<ImageFrame>();
    EXPECT_EQ(out.Width(), c.out_width);
    EXPECT_EQ(out.Height(), c.out_height);
  }
}

TEST_F(ScalerTest, FitPadsWithTransparentBarsAndReportsThem) {
  // Passed as `extra` so the scaler node also publishes the fraction of the output taken by bars
  // on each axis.
  const std::string padding_outputs = R"(
      output_stream: "TOP_BOTTOM_PADDING:top_bottom"
      output_stream: "LEFT_RIGHT_PADDING:left_right")";
  struct Case {
    const char* options;
    float top_bottom, left_right;
  };
  // 640x480 fitted into 480x480 scales by 0.75 to 480x360, leaving 120 rows split into two
  // 60-pixel bars, and 60/480 = 0.125. With rotation 90 the source is 480x640, the image becomes
  // 360x480 and the bars move to the sides. STRETCH fills the square, so both values are 0.
  for (const Case& c : std::vector<Case>{
           {"output_width: 480 output_height: 480 scale_mode: FIT", 0.125f,
            0.0f},
           {"output_width: 480 output_height: 480 scale_mode: FIT "
            "rotation: 90",
            0.0f, 0.125f},
           {"output_width: 480 output_height: 480 scale_mode: STRETCH", 0.0f,
            0.0f},
       }) {
    SCOPED_TRACE(c.options);
    auto result =
        RunGraph(ScalerGraph(c.options, padding_outputs),
                 {{"in", {Solid(640, 480, 5)}}},
                 {"out", "top_bottom", "left_right"});
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_EQ((*result)["top_bottom"].size(), 1u);
    ASSERT_EQ((*result)["left_right"].size(), 1u);
    EXPECT_EQ((*result)["top_bottom"][0].Timestamp(), Timestamp(5));
    EXPECT_FLOAT_EQ((*result)["top_bottom"][0].Get<float>(), c.top_bottom);
    EXPECT_FLOAT_EQ((*result)["left_right"][0].Get<float>(), c.left_right);
    const ImageFrame& out = (*result)["out"][0].Get<ImageFrame>();
    ASSERT_EQ(out.Width(), 480);
    ASSERT_EQ(out.Height(), 480);
    // Bars of 60 pixels where padding is reported, the image elsewhere.
    const Rgba image = {10, 20, 30, 255};
    EXPECT_EQ(PixelAt(out, 240, 240), image);
    // Row 10 and column 10 lie inside a 60-pixel bar when one is reported, and inside the image
    // otherwise.
    EXPECT_EQ(PixelAt(out, 240, 10), c.top_bottom > 0 ? kClear : image);
    EXPECT_EQ(PixelAt(out, 10, 240), c.left_right > 0 ? kClear : image);
  }
}

TEST_F(ScalerTest, FillAndCropCutsTheOverflow) {
  // Source columns below 80 are red; fill-and-crop into a square cuts 80
  // columns on each side, stretch keeps them.
  auto striped = Adopt(MakeRgbaFrame(640, 480,
                                     [](int x, int) {
                                       return x < 80 ? kA : kB;
                                     })
                           .release())
                     .At(Timestamp(1));
  // Each mode is paired with the colour expected at the left edge. FILL_AND_CROP scales 640x480 by
  // 1 to fill the 480-pixel height and crops 80 columns from each side, so x = 0 shows source
  // column 80, which is kB. STRETCH maps x = 0 to source column 0, which is kA.
  for (const auto& [mode, left] :
       std::vector<std::pair<std::string, Rgba>>{{"FILL_AND_CROP", kB},
                                                 {"STRETCH", kA}}) {
    SCOPED_TRACE(mode);
    auto result = RunGraph(
        ScalerGraph(absl::StrCat(
            "output_width: 480 output_height: 480 scale_mode: ", mode)),
        {{"in", {striped}}}, {"out"});
    ASSERT_TRUE(result.ok()) << result.status();
    const ImageFrame& out = (*result)["out"][0].Get<ImageFrame>();
    EXPECT_EQ(PixelAt(out, 0, 240), left);
    EXPECT_EQ(PixelAt(out, 479, 240), kB);
  }
}

TEST_F(ScalerTest, BadRotationsAndSizesAreErrors) {
  struct Case {
    const char* options;
    const char* error;
  };
  // Every case must fail the graph run. An empty expected text matches any message, so the
  // oversized case only requires failure. With the 16x16 input, scale 0.01 gives 0.16 pixels per
  // side, hence 0x0.
  for (const Case& c : std::vector<Case>{
           {"rotation: 45",
            "rotation must be a multiple of 90; 45 was provided"},
           // Larger than any texture: the pool's failure, not a crash.
           {"output_width: 1000000 output_height: 1000000", ""},
           {"output_scale: 0.01", "would be 0x0"},
           {"output_scale: 1e30", "too large"},
       }) {
    SCOPED_TRACE(c.options);
    auto result = RunGraph(ScalerGraph(c.options),
                           {{"in", {Solid(16, 16)}}}, {"out"});
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.status().message(), HasSubstr(c.error));
  }
}

TEST_F(ScalerTest, RotationStreamKeepsTheLastValueAndImagesMoveToTheGpu) {
  constexpr char kGraph[] = R"pb(
    input_stream: "image"
    input_stream: "rotation"
    node {
      calculator: "GlScalerCalculator"
      input_stream: "IMAGE:image"
      input_stream: "ROTATION:rotation"
      output_stream: "IMAGE:scaled"
      options {
        [kavemi.GlScalerCalculatorOptions.ext] {
          use_nearest_neighbor_interpolation: true
        }
      }
    }
  )pb";
  // Builds an Image from a CPU-backed ImageFrame, so the UsesGpu check below shows that the scaler
  // itself moves the image to the GPU.
  auto cpu_image = [](int64_t ts) {
    auto frame = MakeRgbaFrame(2, 2, [](int x, int y) {
      const Rgba pixels[2][2] = {{kA, kB}, {kC, kD}};
      return pixels[y][x];
    });
    return MakePacket<Image>(std::shared_ptr<ImageFrame>(std::move(frame)))
        .At(Timestamp(ts));
  };
  // The rotation packet at 3 has no image with it, so only two outputs appear, and both are
  // rotated by 90.
  auto result = RunGraph(
      kGraph,
      {{"image", {cpu_image(1), cpu_image(2)}},
       // Nothing at 2: the frame at 2 keeps the rotation of 1.
       {"rotation", {MakePacket<int>(90).At(Timestamp(1)),
                     MakePacket<int>(180).At(Timestamp(3))}}},
      {"scaled"});
  ASSERT_TRUE(result.ok()) << result.status();
  const auto& scaled = (*result)["scaled"];
  ASSERT_EQ(scaled.size(), 2u);
  for (const Packet& packet : scaled) {
    const Image& image = packet.Get<Image>();
    EXPECT_TRUE(image.UsesGpu());
    ASSERT_TRUE(image.ConvertToCpu());
    auto frame = image.GetGpuBuffer().GetReadView<ImageFrame>();
    EXPECT_EQ(Pixels(*frame), (std::vector<Rgba>{kB, kD, kA, kC}));
  }
}

TEST_F(ScalerTest, ASourceSentAgainReusesItsDrawingUntilSomethingChanges) {
  // A background image is the same buffer re-stamped for every frame: it is
  // drawn again only for another buffer, size or rotation.
  constexpr char kGraph[] = R"pb(
    input_stream: "in"
    input_stream: "size"
    input_stream: "rotation"
    node {
      calculator: "GlScalerCalculator"
      input_stream: "VIDEO:in"
      input_stream: "OUTPUT_DIMENSIONS:size"
      input_stream: "ROTATION:rotation"
      output_stream: "VIDEO:scaled"
      options {
        [kavemi.GlScalerCalculatorOptions.ext] {
          use_nearest_neighbor_interpolation: true
        }
      }
    }
    node {
      calculator: "GpuBufferToImageFrameCalculator"
      input_stream: "scaled"
      output_stream: "out"
    }
  )pb";
  // Wraps a frame in GpuBufferStorageImageFrame, so each packet below carries one GpuBuffer that
  // is re-stamped unchanged at every timestamp.
  auto buffer = [](std::unique_ptr<ImageFrame> frame) {
    return MakePacket<GpuBuffer>(
        GpuBuffer(std::make_shared<GpuBufferStorageImageFrame>(
            std::shared_ptr<ImageFrame>(std::move(frame)))));
  };
  const Packet quad = buffer(QuadFrame());
  const Packet solid = buffer(SolidFrame(2, 2));
  // `source` refers to quad or solid, so comparing its address later tells which buffer a frame
  // sent.
  struct Frame {
    const Packet& source;
    int size;
    int rotation;
    bool drawn;  // a new drawing rather than the last one again
  };
  // Read in order: the first frame is drawn and its repeat is reused. Size 2 to 4 redraws,
  // rotation 0 to 90 redraws, and the next repeat is reused. Switching to solid redraws and its
  // repeat is reused. Going back to quad redraws, so only the last drawing is kept, not one per
  // source.
  const std::vector<Frame> frames = {
      {quad, 2, 0, true},   {quad, 2, 0, false}, {quad, 4, 0, true},
      {quad, 4, 90, true},  {quad, 4, 90, false}, {solid, 4, 90, true},
      {solid, 4, 90, false}, {quad, 4, 90, true},
  };
  PacketsByStream inputs;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Timestamp ts(static_cast<int64_t>(i) + 1);
    inputs["in"].push_back(frames[i].source.At(ts));
    inputs["size"].push_back(MakePacket<std::array<int, 2>>(
                                 std::array<int, 2>{frames[i].size,
                                                    frames[i].size})
                                 .At(ts));
    inputs["rotation"].push_back(MakePacket<int>(frames[i].rotation).At(ts));
  }
  auto result = RunGraph(kGraph, inputs, {"scaled", "out"});
  ASSERT_TRUE(result.ok()) << result.status();
  const auto& scaled = (*result)["scaled"];
  const auto& out = (*result)["out"];
  ASSERT_EQ(scaled.size(), frames.size());
  ASSERT_EQ(out.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(scaled[i].Timestamp(), Timestamp(static_cast<int64_t>(i) + 1));
    if (i > 0) {
      // Packets share their payload, so an unchanged GpuBuffer address means the scaler emitted
      // its previous output again rather than drawing anew.
      EXPECT_EQ(&scaled[i].Get<GpuBuffer>() != &scaled[i - 1].Get<GpuBuffer>(),
                frames[i].drawn);
    }
    const ImageFrame& frame = out[i].Get<ImageFrame>();
    ASSERT_EQ(frame.Width(), frames[i].size);
    const bool is_quad = &frames[i].source == &quad;
    // Scaling 2x2 to 4x4 with nearest-neighbour keeps the corner colour at (0,0). It is kA
    // unrotated, kB after rotation 90 as in the first test, and kSolid for the solid source.
    const Rgba top_left =
        !is_quad ? kSolid : frames[i].rotation == 0 ? kA : kB;
    EXPECT_EQ(PixelAt(frame, 0, 0), top_left);
  }
}

TEST_F(ScalerTest, SizeFromSidePacketsAndStreams) {
  // The OPTIONS side packet's set fields override the node's; a size stream
  // overrides both from its first packet on, and a frame without a size
  // packet gives no output.
  constexpr char kGraph[] = R"pb(
    input_stream: "in"
    $SIZE_INPUT
    input_side_packet: "OPTIONS:options"
    node {
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "in"
      output_stream: "gpu"
    }
    node {
      calculator: "GlScalerCalculator"
      input_stream: "VIDEO:gpu"
      $SIZE_NODE_INPUT
      input_side_packet: "OPTIONS:options"
      output_stream: "VIDEO:scaled"
      options {
        [kavemi.GlScalerCalculatorOptions.ext] { output_width: 8 rotation: 90 }
      }
    }
    node {
      calculator: "GpuBufferToImageFrameCalculator"
      input_stream: "scaled"
      output_stream: "out"
    }
  )pb";
  // Sets only height and rotation. Rotation is set to 0 explicitly so it overrides the node's 90,
  // while the node's width of 8 stays.
  kavemi::GlScalerCalculatorOptions options;
  options.set_output_height(4);
  options.set_rotation(0);
  const std::map<std::string, Packet> side_packets = {
      {"options", MakePacket<kavemi::GlScalerCalculatorOptions>(options)}};

  // Width from the node, height from the side packet, no rotation.
  auto fixed = RunGraph(
      absl::StrReplaceAll(kGraph, {{"$SIZE_INPUT", ""}, {"$SIZE_NODE_INPUT", ""}}),
      {{"in", {Quad(1)}}}, {"out"}, side_packets);
  ASSERT_TRUE(fixed.ok()) << fixed.status();
  ASSERT_EQ((*fixed)["out"].size(), 1u);
  const ImageFrame& frame = (*fixed)["out"][0].Get<ImageFrame>();
  EXPECT_EQ(frame.Width(), 8);
  EXPECT_EQ(frame.Height(), 4);
  EXPECT_EQ(PixelAt(frame, 0, 0), kA);

  // The size stream has one packet at 2 for frames at 1, 2 and 3. Frame 1 comes before any size,
  // and frame 3 has no size packet of its own, so only frame 2 yields output, at the 12x20 the
  // stream gives.
  auto result = RunGraph(
      absl::StrReplaceAll(
          kGraph, {{"$SIZE_INPUT", "input_stream: \"size\""},
                   {"$SIZE_NODE_INPUT",
                    "input_stream: \"OUTPUT_DIMENSIONS:size\""}}),
      {{"in", {Solid(16, 16, 1), Solid(16, 16, 2), Solid(16, 16, 3)}},
       {"size", {MakePacket<std::array<int, 2>>(std::array<int, 2>{12, 20})
                     .At(Timestamp(2))}}},
      {"out"}, side_packets);
  ASSERT_TRUE(result.ok()) << result.status();
  const auto& out = (*result)["out"];
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Timestamp(), Timestamp(2));
  EXPECT_EQ(out[0].Get<ImageFrame>().Width(), 12);
  EXPECT_EQ(out[0].Get<ImageFrame>().Height(), 20);
}

}  // namespace
}  // namespace orvanta
