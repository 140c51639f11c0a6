// "BackgroundReplaceSubgraph": its expansion, and its output on llvmpipe
// where the mask keeps the frame and where it takes the background.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "effect/calculators/png_for_test.h"
#include "framework/calculator.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/subgraph.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gl_scaler_calculator.pb.h"
#include "gtest/gtest.h"

namespace kavemi {
namespace {

using ::orvanta::ImageFrame;
using ::orvanta::Packet;
using ::orvanta::Rgba;
using ::orvanta::Timestamp;
using ::testing::ElementsAre;

// Parses the node text and expands the registered subgraph with that node as context. A parse
// failure only marks the test failed, and an empty node is expanded.
absl::StatusOr<CalculatorGraphConfig> Expand(const std::string& node_text) {
  CalculatorGraphConfig::Node node;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(node_text, &node));
  orvanta::SubgraphContext context(&node);
  return orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", "BackgroundReplaceSubgraph", &context);
}

// Reduces a node to its calculator, then its inputs prefixed "in " and its outputs prefixed "out
// ". Options, names and side packets are checked separately.
std::vector<std::string> Summary(const CalculatorGraphConfig::Node& node) {
  std::vector<std::string> parts = {node.calculator()};
  for (const std::string& s : node.input_stream()) parts.push_back("in " + s);
  for (const std::string& s : node.output_stream()) parts.push_back("out " + s);
  return parts;
}

TEST(BackgroundReplaceSubgraphTest, ArgumentsDoNotChangeTheFiveNodes) {
  auto plain = Expand(R"pb(calculator: "BackgroundReplaceSubgraph")pb");
  ASSERT_TRUE(plain.ok()) << plain.status();
  EXPECT_THAT(plain->input_stream(), ElementsAre("input_gpu_frame", "mask_bf",
                                                 "background_image_asset"));
  EXPECT_THAT(plain->output_stream(), ElementsAre("output_gpu_frame"));
  ASSERT_EQ(plain->node_size(), 5);
  EXPECT_THAT(Summary(plain->node(0)),
              ElementsAre("ImageAssetGpuCalculator",
                          "in IMG_FILE_PATH:background_image_asset",
                          "out IMG:background_image_gpu"));
  EXPECT_THAT(Summary(plain->node(1)),
              ElementsAre("GpuBufferSizeCalculator", "in FRAME:input_gpu_frame",
                          "out SIZE:input_video_size"));
  EXPECT_THAT(
      Summary(plain->node(2)),
      ElementsAre("kavemi.nubrix.SizeToDimsCalculator",
                  "in SIZE:input_video_size", "out DIMS:input_video_dims"));
  EXPECT_THAT(Summary(plain->node(3)),
              ElementsAre("GlScalerCalculator", "in VIDEO:background_image_gpu",
                          "in OUTPUT_DIMENSIONS:input_video_dims",
                          "out VIDEO:background_frame"));
  EXPECT_THAT(
      Summary(plain->node(4)),
      ElementsAre("GlMaskOverlayCalculator", "in VIDEO:0:background_frame",
                  "in VIDEO:1:input_gpu_frame", "in MASK:mask_bf",
                  "out OUTPUT:output_gpu_frame"));
  // The scaler mirrors the background horizontally and fills the frame, cropping what does not
  // fit.
  const auto& scaler =
      plain->node(3).options().GetExtension(GlScalerCalculatorOptions::ext);
  EXPECT_TRUE(scaler.flip_horizontal());
  EXPECT_EQ(scaler.scale_mode(), ScaleMode::FILL_AND_CROP);
  EXPECT_FALSE(scaler.has_rotation());
  EXPECT_FALSE(plain->node(4).has_options());
  for (const auto& node : plain->node()) {
    EXPECT_EQ(node.name(), "");
    EXPECT_EQ(node.input_side_packet_size(), 0);
  }

  // Empty options, or arguments for flip and path, must give the same expansion byte for byte.
  for (const char* node_text : {
           R"pb(calculator: "BackgroundReplaceSubgraph"
                options {
                  [kavemi.TemplateSubgraphOptions.ext] {}
                })pb",
           R"pb(calculator: "BackgroundReplaceSubgraph"
                options {
                  [kavemi.TemplateSubgraphOptions.ext] {
                    dict {
                      arg {
                        key: "flip_horizontal"
                        value { num: 0 }
                      }
                      arg {
                        key: "background_image_asset"
                        value { str: "/tmp/x.png" }
                      }
                    }
                  }
                })pb",
       }) {
    SCOPED_TRACE(node_text);
    auto config = Expand(node_text);
    ASSERT_TRUE(config.ok()) << config.status();
    EXPECT_EQ(config->SerializeAsString(), plain->SerializeAsString());
  }
}

constexpr int kWidth = 32;
constexpr int kHeight = 16;
constexpr Rgba kRed = {200, 0, 0, 255};
constexpr Rgba kBlue = {0, 0, 200, 255};

// A background whose left half is red and right half blue; its path.
std::string WriteHalvesPng(int width, int height) {
  std::vector<uint8_t> rows;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Red when 2*x < width. For width 16, columns 0 to 7 are red and 8 to 15 blue. Every width
      // used here is even.
      const Rgba p = 2 * x < width ? kRed : kBlue;
      rows.insert(rows.end(), {p.r, p.g, p.b, p.a});
    }
  }
  // The name holds the process id and the size, so parallel runs and images of different sizes do
  // not overwrite each other.
  return WritePngForTest(
      absl::StrCat("bg_replace_", getpid(), "_", width, "x", height, ".png"),
      width, height, PNG_COLOR_TYPE_RGBA, rows);
}

Rgba FramePixel(int x, int y) {
  // For x < 32 and y < 16, 7x reaches at most 217 and 11y at most 165. Neither wraps, and every
  // pixel is distinct, so a shifted or flipped frame fails the comparison.
  return {static_cast<uint8_t>(7 * x), static_cast<uint8_t>(11 * y), 100, 255};
}

Packet Frame(int64_t t) {
  // Adopt takes ownership of the released frame.
  return orvanta::Adopt(
             orvanta::MakeRgbaFrame(kWidth, kHeight, FramePixel).release())
      .At(Timestamp(t));
}

Packet Mask(uint8_t value, int64_t t) {
  return orvanta::Adopt(
             orvanta::MakeRgbaFrame(kWidth, kHeight,
                                    [value](int, int) {
                                      // The mask value is repeated in every color channel, with
                                      // opaque alpha.
                                      return Rgba{value, value, value, 255};
                                    })
                 .release())
      .At(Timestamp(t));
}

Packet Path(const std::string& path, int64_t t) {
  return orvanta::MakePacket<std::string>(path).At(Timestamp(t));
}

// Frames and masks are uploaded to the GPU, replaced there, and read back to the CPU to check
// their pixels.
constexpr char kGraph[] = R"pb(
  input_stream: "frame"
  input_stream: "mask"
  input_stream: "background"
  output_stream: "output"
  node {
    calculator: "ImageFrameToGpuBufferCalculator"
    input_stream: "frame"
    output_stream: "frame_gpu"
  }
  node {
    calculator: "ImageFrameToGpuBufferCalculator"
    input_stream: "mask"
    output_stream: "mask_gpu"
  }
  node {
    calculator: "BackgroundReplaceSubgraph"
    input_stream: "frame_gpu"
    input_stream: "mask_gpu"
    input_stream: "background"
    output_stream: "output_gpu"
  }
  node {
    calculator: "GpuBufferToImageFrameCalculator"
    input_stream: "output_gpu"
    output_stream: "output"
  }
)pb";

// Right of the mirrored background is red, left is blue; the columns next
// to the seam blend.
void ExpectMirroredHalves(const ImageFrame& frame) {
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // With kWidth 32 the seam is at column 16. Columns 13 to 18 may blend and go unchecked, blue
      // runs to the left of them and red to the right, because the mirror swaps the halves.
      if (x < kWidth / 2 - 3) {
        ASSERT_EQ(orvanta::PixelAt(frame, x, y), kBlue) << x << "," << y;
      } else if (x >= kWidth / 2 + 3) {
        ASSERT_EQ(orvanta::PixelAt(frame, x, y), kRed) << x << "," << y;
      }
    }
  }
}

class BackgroundReplaceSubgraphRunTest : public orvanta::GlGraphTest {
 protected:
  // The output for one frame under a mask of `mask` everywhere, with the
  // background image file at `background`, which is removed afterwards.
  void RunOneFrame(uint8_t mask, const std::string& background,
                   Packet* output) {
    auto result = RunGraph(kGraph,
                           {{"frame", {Frame(1)}},
                            {"mask", {Mask(mask, 1)}},
                            {"background", {Path(background, 1)}}},
                           {"output"});
    // Removed before the asserts, so that an early return still cleans up the file.
    std::filesystem::remove(background);
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_EQ((*result)["output"].size(), 1u);
    *output = (*result)["output"][0];
    ASSERT_EQ(output->Get<ImageFrame>().Width(), kWidth);
    ASSERT_EQ(output->Get<ImageFrame>().Height(), kHeight);
  }
};

TEST_F(BackgroundReplaceSubgraphRunTest, OneMaskKeepsTheFrame) {
  Packet output;
  // A mask of 255 keeps the frame unchanged, pixel for pixel.
  ASSERT_NO_FATAL_FAILURE(RunOneFrame(255, WriteHalvesPng(16, 8), &output));
  const ImageFrame& out = output.Get<ImageFrame>();
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      ASSERT_EQ(orvanta::PixelAt(out, x, y), FramePixel(x, y)) << x << "," << y;
    }
  }
}

// Wider, equal and narrower aspect ratios than the frame's all cover it.
TEST_F(BackgroundReplaceSubgraphRunTest, ZeroMaskShowsTheMirroredBackground) {
  for (const auto& [width, height] :
       std::vector<std::pair<int, int>>{{16, 8}, {64, 8}, {8, 8}, {6, 10}}) {
    SCOPED_TRACE(absl::StrCat(width, "x", height));
    Packet output;
    ASSERT_NO_FATAL_FAILURE(
        RunOneFrame(0, WriteHalvesPng(width, height), &output));
    ExpectMirroredHalves(output.Get<ImageFrame>());
  }
}

TEST_F(BackgroundReplaceSubgraphRunTest, NewPathTakesEffectOnTheNextFrame) {
  const std::string halves = WriteHalvesPng(16, 8);
  std::vector<uint8_t> green_rows;
  // Sixteen RGBA pixels for a 4x4 green image.
  for (int i = 0; i < 4 * 4; ++i) {
    green_rows.insert(green_rows.end(), {0, 150, 0, 255});
  }
  const std::string green =
      WritePngForTest(absl::StrCat("bg_replace_", getpid(), "_green.png"), 4, 4,
                      PNG_COLOR_TYPE_RGBA, green_rows);
  // The path changes at frame 2. Frame 1 shows the halves, and frames 2 and 3 show green.
  auto result = RunGraph(
      kGraph,
      {{"frame", {Frame(1), Frame(2), Frame(3)}},
       {"mask", {Mask(0, 1), Mask(0, 2), Mask(0, 3)}},
       {"background", {Path(halves, 1), Path(green, 2), Path(green, 3)}}},
      {"output"});
  std::filesystem::remove(halves);
  std::filesystem::remove(green);
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["output"].size(), 3u);
  ExpectMirroredHalves((*result)["output"][0].Get<ImageFrame>());
  for (int i : {1, 2}) {
    const ImageFrame& out = (*result)["output"][i].Get<ImageFrame>();
    // A uniform background scales to uniform output, so two opposite corners are enough to check.
    EXPECT_EQ(orvanta::PixelAt(out, 0, 0), (Rgba{0, 150, 0, 255}));
    EXPECT_EQ(orvanta::PixelAt(out, kWidth - 1, kHeight - 1),
              (Rgba{0, 150, 0, 255}));
  }
}

}  // namespace
}  // namespace kavemi
