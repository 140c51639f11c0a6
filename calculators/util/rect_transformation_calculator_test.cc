/*
 * Drives RectTransformationCalculator through one-shot CPU graphs and checks its outputs against
 * hand-worked rects. Transform builds a single-node graph around the given input tag and options,
 * connects an IMAGE_SIZE stream for the normalized tags, runs the graph once and returns what
 * reached "out". MakeRect and its two wrappers fill pixel or normalized protos. The tests cover
 * shifts, squaring, scaling and rotation, the clamping of huge and NaN values, a missing image
 * size, and the stream and option combinations refused at graph setup.
 */
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "calculators/util/cpu_graph_for_test.h"
#include "framework/formats/rect.pb.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using ImageSize = std::pair<int, int>;

// Runs one node with input `tag`; "IMAGE_SIZE" is connected for the
// normalized tags and fed when `image_size` is given. Returns the output
// packets.
absl::StatusOr<std::vector<Packet>> Transform(
    const std::string& tag, Packet input, const std::string& options,
    std::optional<ImageSize> image_size = std::nullopt) {
  // Only "in" is always fed. "size" is added below only when a size is passed, so a NORM tag
  // without one leaves IMAGE_SIZE connected but empty.
  std::map<std::string, Packet> inputs = {{"in", input}};
  std::string graph = "input_stream: \"in\" ";
  std::string node = absl::StrCat(
      "node { calculator: \"RectTransformationCalculator\" input_stream: \"",
      tag, ":in\" output_stream: \"out\" ");
  // NORM_RECT and NORM_RECTS both start with NORM, and the size stream must be declared in the
  // graph as well as on the node.
  if (absl::StartsWith(tag, "NORM")) {
    absl::StrAppend(&graph, "input_stream: \"size\" ");
    absl::StrAppend(&node, "input_stream: \"IMAGE_SIZE:size\" ");
    if (image_size) inputs["size"] = MakePacket<ImageSize>(*image_size);
  }
  absl::StrAppend(
      &node, "options { [kavemi.RectTransformationCalculatorOptions.ext] { ",
      options, " } } }");
  // No packets are collected except those on "out"; a setup or run error comes back as the status.
  ASSIGN_OR_RETURN(PacketsByStream out,
                   RunGraphOnce(graph + node, inputs, {"out"}));
  // This can be an empty vector when the node sent nothing, as in the missing-size case below.
  return out["out"];
}

// V is int for Rect and float for NormalizedRect, so the same setters fill both proto types.
template <typename RectT, typename V>
RectT MakeRect(V x, V y, V width, V height, float rotation) {
  RectT rect;
  rect.set_x_center(x);
  rect.set_y_center(y);
  rect.set_width(width);
  rect.set_height(height);
  rect.set_rotation(rotation);
  return rect;
}

Rect PixelRect(int x, int y, int width, int height, float rotation = 0) {
  return MakeRect<Rect>(x, y, width, height, rotation);
}

NormalizedRect NormRect(float x, float y, float width, float height,
                        float rotation = 0) {
  return MakeRect<NormalizedRect>(x, y, width, height, rotation);
}

TEST(RectTransformationTest, PixelRects) {
  struct Case {
    const char* options;
    Rect rect;
    int x, y, width, height;
  };
  // A shift is a fraction of the rect's own size. shift_x 0.5 on width 5 moves x by 2.5: 10 + 2.5
  // is expected as 12, and 0 - 2.5 as -2. Scales 1.5 and 0.3 on 5 give 7.5 and 1.5, expected as 7
  // and 1. shift_y 1 on height 20 is 20 pixels, turned by 90 degrees into x = 50 - 20 = 30.
  for (const Case& c : std::vector<Case>{
           {"shift_x: 0.5", PixelRect(10, 10, 5, 4), 12, 10, 5, 4},
           {"shift_x: -0.5", PixelRect(0, 10, 5, 4), -2, 10, 5, 4},
           {"square_long: true", PixelRect(10, 10, 10, 4), 10, 10, 10, 10},
           {"square_short: true", PixelRect(10, 10, 10, 4), 10, 10, 4, 4},
           {"scale_x: 1.5 scale_y: 0.3", PixelRect(0, 0, 5, 5), 0, 0, 7, 1},
           // A quarter turn moves a y shift onto -x.
           {"shift_y: 1 rotation_degrees: 90", PixelRect(50, 50, 10, 20), 30,
            50, 10, 20},
       }) {
    SCOPED_TRACE(c.options);
    auto out = Transform("RECT", MakePacket<Rect>(c.rect), c.options);
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), 1u);
    const Rect& rect = (*out)[0].Get<Rect>();
    EXPECT_EQ(rect.x_center(), c.x);
    EXPECT_EQ(rect.y_center(), c.y);
    EXPECT_EQ(rect.width(), c.width);
    EXPECT_EQ(rect.height(), c.height);
    // The output rotation is expected to equal the input's, even where a rotation option is set.
    EXPECT_EQ(rect.rotation(), c.rect.rotation());
  }
  // Vectors element by element.
  auto out = Transform("RECTS",
                       MakePacket<std::vector<Rect>>(std::vector<Rect>{
                           PixelRect(0, 0, 2, 8), PixelRect(0, 0, 6, 2)}),
                       "square_long: true");
  ASSERT_TRUE(out.ok()) << out.status();
  const auto& rects = (*out)[0].Get<std::vector<Rect>>();
  ASSERT_EQ(rects.size(), 2u);
  // 2x8 squares to 8x8, and 6x2 squares to 6x6.
  EXPECT_EQ(rects[0].width(), 8);
  EXPECT_EQ(rects[1].height(), 6);
}

TEST(RectTransformationTest, NormalizedRects) {
  struct Case {
    const char* options;
    NormalizedRect rect;
    ImageSize size;
    float x, y, width, height;
  };
  const float kThreeHalvesPi = 3 * M_PI / 2;
  // ImageSize is (width, height). 0.5x0.25 of 200x400 is 100x100 pixels, already square, so
  // nothing changes. Of 400x200 it is 200x50, squared to 200x200, which is 0.5 by 1.0 of that
  // image.
  for (const Case& c : std::vector<Case>{
           {"square_long: true",
            NormRect(0.5f, 0.5f, 0.5f, 0.25f),
            {200, 400},
            0.5f,
            0.5f,
            0.5f,
            0.25f},
           {"square_long: true",
            NormRect(0.5f, 0.5f, 0.5f, 0.25f),
            {400, 200},
            0.5f,
            0.5f,
            0.5f,
            1.0f},
           {"shift_y: 1 rotation_degrees: 90",
            NormRect(0.5f, 0.5f, 0.2f, 0.2f),
            {100, 100},
            0.3f,
            0.5f,
            0.2f,
            0.2f},
           // 3π/2 orients the shift as -π/2: a y shift moves to +x.
           {"shift_y: 1 rotation: 0",
            NormRect(0.5f, 0.5f, 0.2f, 0.2f, kThreeHalvesPi),
            {100, 100},
            0.7f,
            0.5f,
            0.2f,
            0.2f},
       }) {
    SCOPED_TRACE(c.options);
    auto out = Transform("NORM_RECT", MakePacket<NormalizedRect>(c.rect),
                         c.options, c.size);
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), 1u);
    const NormalizedRect& rect = (*out)[0].Get<NormalizedRect>();
    EXPECT_NEAR(rect.x_center(), c.x, 1e-6);
    EXPECT_NEAR(rect.y_center(), c.y, 1e-6);
    EXPECT_FLOAT_EQ(rect.width(), c.width);
    EXPECT_FLOAT_EQ(rect.height(), c.height);
    EXPECT_EQ(rect.rotation(), c.rect.rotation());
  }
  // No image size at this timestamp: nothing.
  auto out = Transform("NORM_RECTS",
                       MakePacket<std::vector<NormalizedRect>>(
                           std::vector<NormalizedRect>{NormRect(0, 0, 1, 1)}),
                       "");
  ASSERT_TRUE(out.ok()) << out.status();
  // The run still succeeds without an IMAGE_SIZE packet, but no output packet is produced.
  EXPECT_TRUE(out->empty());
}

// scale_x 4 on width 2000000000 gives 8000000000, beyond int range, so the width is expected to
// clamp to 2147483647. A NaN rotation leaves the shifted center expected at 0 rather than 3 + 2.
TEST(RectTransformationTest, HugeAndNanValuesSaturate) {
  auto out = Transform("RECT", MakePacket<Rect>(PixelRect(0, 0, 2000000000, 4)),
                       "scale_x: 4");
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ((*out)[0].Get<Rect>().width(), 2147483647);
  out = Transform("RECT", MakePacket<Rect>(PixelRect(3, 0, 2, 4, NAN)),
                  "shift_x: 1");
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ((*out)[0].Get<Rect>().x_center(), 0);
}

TEST(RectTransformationTest, RefusedConfigurations) {
  struct Case {
    const char* name;
    std::string graph;
    std::string message;
  };
  // Declares graph streams a and b but feeds no packets, so only setup-time validation decides the
  // result.
  const auto node = [](const std::string& streams, const std::string& options) {
    return absl::StrCat(
        "input_stream: \"a\" input_stream: \"b\" node { calculator: "
        "\"RectTransformationCalculator\" ",
        streams,
        " output_stream: \"out\" options { "
        "[kavemi.RectTransformationCalculatorOptions.ext] { ",
        options, " } } }");
  };
  // Each message is matched as a substring of the setup error. "square_short: false" still counts
  // as set, because the condition tests whether the option is present, not its value.
  for (const Case& c : std::vector<Case>{
           {"two inputs",
            node("input_stream: \"RECT:a\" input_stream: \"NORM_RECT:b\"", ""),
            "== 1"},
           {"no input", node("", ""), "== 1"},
           {"no image size", node("input_stream: \"NORM_RECTS:a\"", ""),
            "cc->Inputs().HasTag(kImageSizeTag)"},
           {"both rotations",
            node("input_stream: \"RECT:a\"", "rotation: 1 rotation_degrees: 2"),
            "!(options_.has_rotation() && options_.has_rotation_degrees())"},
           {"both squares",
            node("input_stream: \"RECT:a\"",
                 "square_long: true square_short: false"),
            "!(options_.has_square_long() && options_.has_square_short())"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(RunGraphOnce(c.graph, {}, {}).status().message(),
                HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace orvanta
