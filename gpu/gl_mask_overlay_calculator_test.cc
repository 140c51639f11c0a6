/*
 * Tests GlMaskOverlayCalculator end to end. Each test builds a graph with OverlayGraph that
 * uploads CPU frames, runs the overlay node and reads "blend" back as "out", then compares pixels.
 * The cases cover a constant mask of 0, 1 and 0.5, the channel choice for a mask texture and the
 * lightwrap cap. They also cover the pass-through when a mask is missing, video_size_index, and
 * the configurations that GetContract or Open refuse.
 */
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Every channel differs between the two colours and kSecond's alpha is partial, so a blend shows
// on all four channels, alpha included.
constexpr Rgba kFirst = {200, 10, 40, 255};
constexpr Rgba kSecond = {20, 180, 90, 128};

// A graph that uploads the CPU frames of each of `uploads` ("a" becomes
// "ga"), runs `overlay` (which writes "blend") and reads "blend" back on
// "out". `inputs` are the graph's input streams.
std::string OverlayGraph(const std::vector<std::string>& inputs,
                         const std::vector<std::string>& uploads,
                         const std::string& overlay) {
  // Inputs are declared even when no node reads them, which lets one stream list serve several
  // overlay variants.
  std::string text;
  for (const std::string& input : inputs) {
    absl::StrAppend(&text, "input_stream: \"", input, "\"\n");
  }
  for (const std::string& name : uploads) {
    absl::StrAppend(&text,
                    "node { calculator: \"ImageFrameToGpuBufferCalculator\" "
                    "input_stream: \"", name, "\" output_stream: \"g", name,
                    "\" }\n");
  }
  absl::StrAppend(&text, overlay,
                  "node { calculator: \"GpuBufferToImageFrameCalculator\" "
                  "input_stream: \"blend\" output_stream: \"out\" }\n");
  return text;
}

// A uniform frame makes the expected output independent of how the overlay resamples.
Packet Frame(int width, int height, Rgba color, int64_t ts) {
  return Adopt(MakeRgbaFrame(width, height, [color](int, int) { return color; })
                   .release())
      .At(Timestamp(ts));
}

// These are the expected pixels of a whole frame, for comparison with Pixels().
std::vector<Rgba> Filled(int count, Rgba color) {
  return std::vector<Rgba>(count, color);
}

using MaskOverlayTest = GlGraphTest;

TEST_F(MaskOverlayTest, ConstantMaskOfZeroOrOneReproducesEachFrame) {
  const std::string graph = OverlayGraph({"a", "b", "m"}, {"a", "b"}, R"pb(
    node {
      calculator: "GlMaskOverlayCalculator"
      input_stream: "VIDEO:0:ga"
      input_stream: "VIDEO:1:gb"
      input_stream: "CONST_MASK:m"
      output_stream: "OUTPUT:blend"
    }
  )pb");
  // Each stream gets packets at timestamps 1, 2 and 3, so the node runs three times, with masks 0,
  // 1 and 0.5.
  auto result = RunGraph(
      graph,
      {{"a", {Frame(4, 3, kFirst, 1), Frame(4, 3, kFirst, 2),
              Frame(4, 3, kFirst, 3)}},
       {"b", {Frame(4, 3, kSecond, 1), Frame(4, 3, kSecond, 2),
              Frame(4, 3, kSecond, 3)}},
       {"m", {MakePacket<float>(0.0f).At(Timestamp(1)),
              MakePacket<float>(1.0f).At(Timestamp(2)),
              MakePacket<float>(0.5f).At(Timestamp(3))}}},
      {"out"});
  ASSERT_TRUE(result.ok()) << result.status();
  const auto& out = (*result)["out"];
  ASSERT_EQ(out.size(), 3u);
  // A 4 by 3 frame holds 12 pixels: weight 0 keeps kFirst exactly, and weight 1 keeps kSecond
  // exactly.
  EXPECT_EQ(Pixels(out[0].Get<ImageFrame>()), Filled(12, kFirst));
  EXPECT_EQ(Pixels(out[1].Get<ImageFrame>()), Filled(12, kSecond));
  // Halfway, on all four channels (within rounding).
  const Rgba half = PixelAt(out[2].Get<ImageFrame>(), 1, 1);
  // Each channel is the mean of the two colours: (200+20)/2 = 110, (10+180)/2 = 95, (40+90)/2 =
  // 65, and (255+128)/2 = 191.5, which may round either way.
  EXPECT_NEAR(half.r, 110, 1);
  EXPECT_NEAR(half.g, 95, 1);
  EXPECT_NEAR(half.b, 65, 1);
  EXPECT_NEAR(half.a, 191, 1);
}

TEST_F(MaskOverlayTest, MaskTextureWeightsByTheChosenChannel) {
  // Left half: red 255, alpha 0. Right half: red 0, alpha 255.
  auto mask = [](int64_t ts) {
    // This is a four by two mask: x 0 and 1 form the left half, and x 2 and 3 the right.
    return Adopt(MakeRgbaFrame(4, 2,
                               [](int x, int) {
                                 return x < 2 ? Rgba{255, 0, 0, 0}
                                              : Rgba{0, 0, 0, 255};
                               })
                     .release())
        .At(Timestamp(ts));
  };
  struct Case {
    const char* channel;
    Rgba left, right;
  };
  // RED and UNKNOWN both read red, so the left half (red 255) shows kSecond and the right half
  // kFirst. ALPHA reads alpha, which swaps the halves.
  for (const Case& c : std::vector<Case>{{"RED", kSecond, kFirst},
                                          {"UNKNOWN", kSecond, kFirst},
                                          {"ALPHA", kFirst, kSecond}}) {
    SCOPED_TRACE(c.channel);
    const std::string graph = OverlayGraph(
        {"a", "b", "m"}, {"a", "b", "m"},
        absl::StrCat(R"pb(
          node {
            calculator: "GlMaskOverlayCalculator"
            input_stream: "VIDEO:0:ga"
            input_stream: "VIDEO:1:gb"
            input_stream: "MASK:gm"
            output_stream: "OUTPUT:blend"
            options {
              [kavemi.GlMaskOverlayCalculatorOptions.ext] { mask_channel: )pb",
                     c.channel, "} } }"));
    auto result = RunGraph(graph,
                           {{"a", {Frame(4, 2, kFirst, 1)}},
                            {"b", {Frame(4, 2, kSecond, 1)}},
                            {"m", {mask(1)}}},
                           {"out"});
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_EQ((*result)["out"].size(), 1u);
    // Pixels come row by row, four per row: two left pixels, then two right, for each of the two
    // rows.
    EXPECT_EQ(Pixels((*result)["out"][0].Get<ImageFrame>()),
              (std::vector<Rgba>{c.left, c.left, c.right, c.right, c.left,
                                 c.left, c.right, c.right}));
  }
}

TEST_F(MaskOverlayTest, LightwrapCapsTheMaskByTheBlurredMask) {
  // An opacity of 1.0 makes the cap equal to the blurred mask's own value.
  const std::string graph =
      OverlayGraph({"a", "b", "m", "blurred"}, {"a", "b", "m", "blurred"}, R"pb(
        node {
          calculator: "GlMaskOverlayCalculator"
          input_stream: "VIDEO:0:ga"
          input_stream: "VIDEO:1:gb"
          input_stream: "MASK:gm"
          input_stream: "BLURRED_MASK:gblurred"
          output_stream: "OUTPUT:blend"
          options {
            [kavemi.GlMaskOverlayCalculatorOptions.ext] {
              lightwrap_blending: true
              lightwrap_opacity: 1.0
            }
          }
        }
      )pb");
  // Weight = min(blurred / 1.0, mask): a blurred mask of 0 shows the first
  // frame although the mask is 1.
  auto result = RunGraph(graph,
                         {{"a", {Frame(2, 2, kFirst, 1)}},
                          {"b", {Frame(2, 2, kSecond, 1)}},
                          {"m", {Frame(2, 2, {255, 255, 255, 255}, 1)}},
                          {"blurred", {Frame(2, 2, {0, 0, 0, 0}, 1)}}},
                         {"out"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["out"].size(), 1u);
  // A zero weight takes color1 unchanged, so all four pixels of the 2 by 2 output must equal
  // kFirst exactly.
  EXPECT_EQ(Pixels((*result)["out"][0].Get<ImageFrame>()), Filled(4, kFirst));
}

TEST_F(MaskOverlayTest, MissingMaskPassesTheSecondFrameAndSizeFollowsTheIndex) {
  const std::string overlay = R"pb(
    node {
      calculator: "GlMaskOverlayCalculator"
      input_stream: "VIDEO:0:ga"
      input_stream: "VIDEO:1:gb"
      input_stream: "CONST_MASK:m"
      output_stream: "OUTPUT:blend"
      options { [kavemi.GlMaskOverlayCalculatorOptions.ext] { video_size_index: 5 } }
    }
  )pb";
  // Frame a is 4 by 2 and b is 2 by 2, so the chosen index decides the output size.
  std::string graph = OverlayGraph({"a", "b", "m"}, {"a", "b"}, overlay);
  // Also observe the overlay's output before read-back.
  auto result = RunGraph(
      graph,
      {{"a", {Frame(4, 2, kFirst, 1), Frame(4, 2, kFirst, 2)}},
       {"b", {Frame(2, 2, kSecond, 1), Frame(2, 2, kSecond, 2)}},
       // Nothing at 1: the set at 1 has no mask.
       {"m", {MakePacket<float>(0.0f).At(Timestamp(2))}}},
      {"out", "gb", "blend"});
  ASSERT_TRUE(result.ok()) << result.status();
  const auto& blend = (*result)["blend"];
  const auto& gb = (*result)["gb"];
  // Both timestamps produce output: timestamp 1 by pass-through and timestamp 2 by blending.
  ASSERT_EQ(blend.size(), 2u);
  ASSERT_EQ(gb.size(), 2u);
  EXPECT_EQ(blend[0].Timestamp(), Timestamp(1));
  // Pointer equality shows that the packet at timestamp 1 is the uploaded second frame itself, not
  // a new texture drawn from it.
  EXPECT_EQ(&blend[0].Get<GpuBuffer>(), &gb[0].Get<GpuBuffer>());
  // video_size_index 5 takes the second frame's size; weight 0 still shows
  // the first frame, resampled.
  const ImageFrame& blended = (*result)["out"][1].Get<ImageFrame>();
  // out[1] is timestamp 2, the only blended frame.
  EXPECT_EQ(blended.Width(), 2);
  EXPECT_EQ(blended.Height(), 2);
  EXPECT_EQ(Pixels(blended), Filled(4, kFirst));
}

TEST_F(MaskOverlayTest, InvalidConfigurationsFail) {
  struct Case {
    const char* name;
    std::string node;
    const char* error;
  };
  // Every case shares the two videos and the output, and `node` adds the mask streams and options
  // under test.
  const std::string videos = R"(
      input_stream: "VIDEO:0:ga" input_stream: "VIDEO:1:gb"
      output_stream: "OUTPUT:blend")";
  // Except for "no mask", which fails in GetContract, each error text is the condition of a
  // RET_CHECK in Open, which the failure message must contain.
  for (const Case& c : std::vector<Case>{
           {"no mask", "", "At least one mask input stream must be present."},
           {"opacity 0",
            R"(input_stream: "MASK:gm" input_stream: "BLURRED_MASK:gblurred"
               options { [kavemi.GlMaskOverlayCalculatorOptions.ext] {
                 lightwrap_blending: true lightwrap_opacity: 0 } })",
            "lightwrap_opacity_ > 0.0"},
           {"opacity 1.5",
            R"(input_stream: "MASK:gm" input_stream: "BLURRED_MASK:gblurred"
               options { [kavemi.GlMaskOverlayCalculatorOptions.ext] {
                 lightwrap_blending: true lightwrap_opacity: 1.5 } })",
            "lightwrap_opacity_ <= 1.0"},
           {"lightwrap without blurred mask",
            R"(input_stream: "MASK:gm"
               options { [kavemi.GlMaskOverlayCalculatorOptions.ext] {
                 lightwrap_blending: true } })",
            "use_mask_tex_ && cc->Inputs().HasTag(kBlurredMaskTag)"},
           {"blurred mask without lightwrap",
            R"(input_stream: "MASK:gm" input_stream: "BLURRED_MASK:gblurred")",
            "use_lightwrap_"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string graph = OverlayGraph(
        {"a", "b", "m", "blurred"}, {"a", "b", "m", "blurred"},
        absl::StrCat("node { calculator: \"GlMaskOverlayCalculator\" ", videos,
                     " ", c.node, " }\n"));
    // No packets are fed, because each configuration must fail before any input is needed.
    auto result = RunGraph(graph, {}, {"out"});
    // The run as a whole must fail, whichever stage reports the error.
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.status().message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace orvanta
