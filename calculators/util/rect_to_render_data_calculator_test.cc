/*
 * Runs the rect-to-render-data calculator in a one-node graph: one packet is sent at timestamp 1
 * on a chosen input tag, with optional options text. The tests then check the single RenderData
 * produced. They cover edge values and their float/double precision, culling of upright rects off
 * the image, the shape picked by the options, and the errors raised for bad options or for several
 * inputs.
 */
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/rect.pb.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"
#include "util/render_data.pb.h"

namespace orvanta {
namespace {

using ::kavemi::RenderAnnotation;
using ::kavemi::RenderData;
using ::testing::HasSubstr;

// Rotation defaults to 0, so these rects are subject to off-image culling.
NormalizedRect RenderNormRect(float x, float y, float w, float h, float r = 0) {
  NormalizedRect rect;
  rect.set_x_center(x);
  rect.set_y_center(y);
  rect.set_width(w);
  rect.set_height(h);
  rect.set_rotation(r);
  return rect;
}

Rect RenderPixelRect(int x, int y, int w, int h) {
  Rect rect;
  rect.set_x_center(x);
  rect.set_y_center(y);
  rect.set_width(w);
  rect.set_height(h);
  return rect;
}

class RectToRenderDataTest : public GlGraphTest {
 protected:
  // Fails unless the graph runs and yields exactly one packet on "out".
  absl::StatusOr<RenderData> Run(const std::string& tag, Packet input,
                                 const std::string& options = "") {
    const std::string graph = absl::StrCat(
        "input_stream: \"in\" node { calculator: \"RectToRenderDataCalculator\""
        " input_stream: \"", tag, ":in\" output_stream: \"RENDER_DATA:out\" ",
        options.empty()
            ? ""
            : absl::StrCat("options { [kavemi.RectToRenderDataCalculatorOptions"
                           ".ext] { ", options, " } }"),
        " }");
    // At() stamps the packet with timestamp 1, the only input the graph gets.
    auto out = RunGraph(graph, {{"in", {input.At(Timestamp(1))}}}, {"out"});
    if (!out.ok()) return out.status();
    if ((*out)["out"].size() != 1) return absl::InternalError("no output");
    return (*out)["out"][0].Get<RenderData>();
  }
};

TEST_F(RectToRenderDataTest, EdgesInSingleThenDoublePrecision) {
  auto data =
      Run("NORM_RECT",
          MakePacket<NormalizedRect>(RenderNormRect(0.5, 0.5, 0.2, 0.4)));
  ASSERT_TRUE(data.ok()) << data.status();
  ASSERT_EQ(data->render_annotations_size(), 1);
  const RenderAnnotation& a = data->render_annotations(0);
  ASSERT_EQ(a.data_case(), RenderAnnotation::kRectangle);
  EXPECT_TRUE(a.rectangle().normalized());
  // 0.5f - 0.1f in float widened to double. Right adds 0.2f in double, giving 0.6000000089406967
  // rather than the widened float 0.6.
  EXPECT_EQ(a.rectangle().left(), 0.4000000059604645);
  EXPECT_EQ(a.rectangle().top(), 0.30000001192092896);
  EXPECT_EQ(a.rectangle().right(), 0.6000000089406967);
  EXPECT_EQ(a.rectangle().bottom(), 0.7000000178813934);
  EXPECT_EQ(a.thickness(), 1.0);
  // No colour option was given, yet r is present, because NewRectangle always writes r, g and b.
  EXPECT_TRUE(a.color().has_r());

  data =
      Run("RECTS",
          MakePacket<std::vector<Rect>>(std::vector<Rect>{
              RenderPixelRect(100, 50, 40, 20), RenderPixelRect(5, 5, 3, 3)}));
  ASSERT_TRUE(data.ok()) << data.status();
  ASSERT_EQ(data->render_annotations_size(), 2);
  const auto& r0 = data->render_annotations(0).rectangle();
  EXPECT_FALSE(r0.normalized());
  // 100 - 40/2 = 80 and 50 - 20/2 = 40, then +40 and +20 give 120 and 60. The second rect gives 5
  // - 1.5 = 3.5 and 3.5 + 3 = 6.5.
  EXPECT_EQ(r0.left(), 80);
  EXPECT_EQ(r0.top(), 40);
  EXPECT_EQ(r0.right(), 120);
  EXPECT_EQ(r0.bottom(), 60);
  EXPECT_EQ(data->render_annotations(1).rectangle().left(), 3.5);
  EXPECT_EQ(data->render_annotations(1).rectangle().bottom(), 6.5);
}

TEST_F(RectToRenderDataTest, RectanglesOffTheImageAreLeftOut) {
  // The first rect is kept. A centre of -0.5 gives right = -0.4 < 0, and a centre of 1.3 gives
  // left = 1.2 > 1, so both are culled. The same rect rotated by 0.1 is kept, which leaves 2
  // annotations with the second at left 1.2.
  auto data =
      Run("NORM_RECTS",
          MakePacket<std::vector<NormalizedRect>>(std::vector<NormalizedRect>{
              RenderNormRect(0.5, 0.5, 0.2, 0.2),
              RenderNormRect(-0.5, 0.5, 0.2, 0.2),      // right < 0
              RenderNormRect(1.3, 0.5, 0.2, 0.2),       // left > 1
              RenderNormRect(1.3, 0.5, 0.2, 0.2, 0.1),  // turned: kept
          }),
          "top_left_thickness: 3");
  ASSERT_TRUE(data.ok()) << data.status();
  ASSERT_EQ(data->render_annotations_size(), 2);
  EXPECT_FLOAT_EQ(data->render_annotations(1).rectangle().left(), 1.2f);
  EXPECT_FLOAT_EQ(data->render_annotations(1).rectangle().rotation(), 0.1f);
  // top_left_thickness reaches each kept plain rectangle.
  for (const auto& a : data->render_annotations()) {
    EXPECT_EQ(a.rectangle().top_left_thickness(), 3);
  }

  // An empty list still yields one RenderData, with no annotations.
  data = Run("NORM_RECTS", MakePacket<std::vector<NormalizedRect>>());
  ASSERT_TRUE(data.ok()) << data.status();
  EXPECT_EQ(data->render_annotations_size(), 0);
}

TEST_F(RectToRenderDataTest, OptionsChooseTheShape) {
  struct Case {
    std::string options;
    RenderAnnotation::DataCase shape;
  };
  // Centre 10 with width 4 gives left 8 and right 12, the value checked for the filled oval below.
  const Packet rect = MakePacket<Rect>(RenderPixelRect(10, 10, 4, 4));
  for (const Case& c : std::vector<Case>{
           {"", RenderAnnotation::kRectangle},
           {"filled: true", RenderAnnotation::kFilledRectangle},
           {"oval: true", RenderAnnotation::kOval},
           {"oval: true filled: true", RenderAnnotation::kFilledOval},
       }) {
    SCOPED_TRACE(c.options);
    auto data = Run("RECT", rect,
                    absl::StrCat(c.options, " color { r: 1 g: 2 b: 3 } "
                                            "thickness: 2.5"));
    ASSERT_TRUE(data.ok()) << data.status();
    ASSERT_EQ(data->render_annotations_size(), 1);
    const RenderAnnotation& a = data->render_annotations(0);
    EXPECT_EQ(a.data_case(), c.shape);
    EXPECT_EQ(a.color().b(), 3);
    EXPECT_EQ(a.thickness(), 2.5);
    // Fill colour is never set. For shapes other than a filled rectangle the accessor yields a
    // default message, so this also holds for them.
    EXPECT_FALSE(a.filled_rectangle().has_fill_color());
  }
  EXPECT_EQ(Run("RECT", rect,
                "oval: true filled: true")->render_annotations(0)
                .filled_oval().oval().rectangle().right(),
            12);
}

TEST_F(RectToRenderDataTest, ConfigurationErrors) {
  // The failing RET_CHECK expression from Open appears in the status message.
  auto data = Run("RECT", MakePacket<Rect>(RenderPixelRect(1, 1, 1, 1)),
                  "top_left_thickness: 1 filled: true");
  ASSERT_FALSE(data.ok());
  EXPECT_THAT(data.status().message(), HasSubstr("!options_.filled()"));
  data = Run("RECT", MakePacket<Rect>(RenderPixelRect(1, 1, 1, 1)),
             "top_left_thickness: 1 oval: true");
  ASSERT_FALSE(data.ok());
  EXPECT_THAT(data.status().message(), HasSubstr("!options_.oval()"));
  // Two rect tags on one node fail the contract check before any packet is needed, so no inputs or
  // outputs are passed.
  auto out = RunGraph(
      "input_stream: \"a\" input_stream: \"b\" node { calculator: "
      "\"RectToRenderDataCalculator\" input_stream: \"RECT:a\" "
      "input_stream: \"NORM_RECT:b\" output_stream: \"RENDER_DATA:out\" }",
      {}, {});
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.status().message(),
              HasSubstr("Exactly one of NORM_RECT, RECT, NORM_RECTS or RECTS"));
}

}  // namespace
}  // namespace orvanta
