/*
 * Runs GlFlatColorCalculator in small graphs that read its frames back as CPU images. The tests
 * check frame size and the colour precedence of options, then side packet, then stream. They also
 * check that size and colour persist across timestamps that lack the matching packet.
 */
#include <array>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ColorFloats = std::array<float, 3>;

class GlFlatColorTest : public GlGraphTest {
 protected:
  // Frames read back from a flat-colour node with `extra` node lines.
  std::vector<Packet> Render(const std::string& extra,
                             const PacketsByStream& inputs,
                             const std::map<std::string, Packet>& side = {}) {
    // The graph always declares the "color", "video_cpu" and "side_color" inputs and uploads
    // "video_cpu" to "video", while `extra` decides which of these the node reads.
    const std::string graph = absl::StrCat(R"pb(
      input_stream: "color"
      input_stream: "video_cpu"
      input_side_packet: "side_color"
      node {
        calculator: "ImageFrameToGpuBufferCalculator"
        input_stream: "video_cpu"
        output_stream: "video"
      }
      node {
        calculator: "GlFlatColorCalculator"
        output_stream: "VIDEO:flat"
        )pb", extra, R"pb(
      }
      node {
        calculator: "GpuBufferToImageFrameCalculator"
        input_stream: "flat"
        output_stream: "out"
      })pb");
    auto out = RunGraph(graph, inputs, {"out"}, side);
    EXPECT_TRUE(out.ok()) << out.status();
    // On failure an empty vector comes back, so the callers' size assertions fail instead of
    // indexing nothing.
    return out.ok() ? (*out)["out"] : std::vector<Packet>{};
  }
};

Packet Color(float r, float g, float b, int64_t t) {
  return MakePacket<ColorFloats>(ColorFloats{r, g, b}).At(Timestamp(t));
}

TEST_F(GlFlatColorTest, ColourFromOptionsSidePacketAndStream) {
  // No colour at all: opaque black at the default size.
  auto out = Render("input_stream: \"COLOR_FLOATS:color\"",
                    {{"color", {Color(0, 0, 0, 1)}}});
  // A single colour packet at timestamp 1 makes the node run once, so exactly one frame comes out.
  ASSERT_EQ(out.size(), 1u);
  const ImageFrame& black = out[0].Get<ImageFrame>();
  EXPECT_EQ(black.Width(), 640);
  EXPECT_EQ(black.Height(), 480);
  EXPECT_EQ(PixelAt(black, 320, 240), (Rgba{0, 0, 0, 255}));

  // Options red, overridden from the start by the side packet (green) and
  // from its own frame on by a stream packet (blue).
  const std::string options =
      "input_stream: \"COLOR_FLOATS:color\" "
      "input_side_packet: \"COLOR_FLOATS:side_color\" "
      "options { [kavemi.GlFlatColorCalculatorOptions.ext] { r: 1 "
      "output_width: 8 output_height: 4 } }";
  // The stream's blue packet at timestamp 2 arrives before the only frame is drawn, so it beats
  // the green side packet and the red options. The size is the options' 8 by 4, and (7, 3) is its
  // last pixel.
  out = Render(options, {{"color", {Color(0, 0, 1, 2)}}},
               {{"side_color", MakePacket<ColorFloats>(ColorFloats{0, 1, 0})}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Get<ImageFrame>().Width(), 8);
  EXPECT_EQ(PixelAt(out[0].Get<ImageFrame>(), 7, 3), (Rgba{0, 0, 255, 255}));
}

TEST_F(GlFlatColorTest, VideoSetsTheSizeAndMissingPacketsKeepTheLast) {
  auto frame = [](int w, int h, int64_t t) {
    // Every input pixel has the same dummy value, because only the frame's size reaches the
    // flat-colour node.
    return Adopt(MakeRgbaFrame(w, h, [](int, int) { return Rgba{9, 9, 9, 9}; })
                     .release())
        .At(Timestamp(t));
  };
  auto out = Render(
      "input_stream: \"VIDEO:video\" input_stream: \"COLOR_FLOATS:color\" "
      "options { [kavemi.GlFlatColorCalculatorOptions.ext] { r: 1 } }",
      {{"video_cpu", {frame(20, 10, 1), frame(6, 4, 2)}},
       {"color", {Color(0, 1, 0, 2), Color(0, 0, 1, 3)}}});
  // Timestamps 1, 2 and 3 each make the node run once. Timestamp 1 has video only, giving options
  // red at width 20. Timestamp 2 has video and green at width 6. Timestamp 3 has only blue.
  ASSERT_EQ(out.size(), 3u);
  const ImageFrame& f1 = out[0].Get<ImageFrame>();
  EXPECT_EQ(f1.Width(), 20);
  EXPECT_EQ(PixelAt(f1, 0, 0), (Rgba{255, 0, 0, 255}));
  const ImageFrame& f2 = out[1].Get<ImageFrame>();
  EXPECT_EQ(f2.Width(), 6);
  EXPECT_EQ(PixelAt(f2, 0, 0), (Rgba{0, 255, 0, 255}));
  // No video at 3: the last size stays.
  const ImageFrame& f3 = out[2].Get<ImageFrame>();
  EXPECT_EQ(f3.Width(), 6);
  EXPECT_EQ(f3.Height(), 4);
  EXPECT_EQ(PixelAt(f3, 5, 3), (Rgba{0, 0, 255, 255}));
}

}  // namespace
}  // namespace orvanta
