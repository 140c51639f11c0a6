/*
 * Drives DetectionsToRectsCalculator through single-node graphs and checks the rects it emits for
 * pixel boxes, relative boxes and key point spans, along with rotation, empty input and error
 * handling. PixelBox and WithKeypoints build the detections. Convert writes the graph text, feeds
 * the packets and returns whatever reaches the output stream. ExpectNormRect compares the four
 * float fields. A failure comes back as the graph's status, so error cases match a substring of
 * its message rather than inspecting packets.
 */
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "calculators/util/cpu_graph_for_test.h"
#include "calculators/util/detection_for_test.h"
#include "framework/formats/detection.pb.h"
#include "framework/formats/rect.pb.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::kavemi::Detection;
using ::kavemi::LocationData;
using ::testing::HasSubstr;
using Detections = std::vector<Detection>;
using ImageSize = std::pair<int, int>;

// Builds a detection in the absolute BOUNDING_BOX format with integer pixel coordinates and leaves
// the relative box unset. The Errors test relies on that to show a pixel box cannot become a
// NormalizedRect.
Detection PixelBox(int xmin, int ymin, int width, int height) {
  Detection detection;
  detection.mutable_location_data()->set_format(LocationData::BOUNDING_BOX);
  auto* box = detection.mutable_location_data()->mutable_bounding_box();
  box->set_xmin(xmin);
  box->set_ymin(ymin);
  box->set_width(width);
  box->set_height(height);
  return detection;
}

// Takes the detection by value and appends one relative key point per pair, in order, so index 0
// is the first pair. The rotation tests address key points by these indices.
Detection WithKeypoints(Detection detection,
                        const std::vector<std::pair<float, float>>& points) {
  for (const auto& [x, y] : points) {
    auto* keypoint =
        detection.mutable_location_data()->add_relative_keypoints();
    keypoint->set_x(x);
    keypoint->set_y(y);
  }
  return detection;
}

// Runs one node with input `input_tag` ("DETECTIONS" or "DETECTION") and
// output `output_tag`; "IMAGE_SIZE" is connected when `image_size` is given
// or `connect_size` is set. Returns the output packets.
absl::StatusOr<std::vector<Packet>> Convert(
    const std::string& input_tag, Packet input, const std::string& output_tag,
    const std::string& options = "",
    std::optional<ImageSize> image_size = std::nullopt,
    bool connect_size = false) {
  // The detection packet always travels on graph input "in"; a size packet is added below only
  // when a size is given.
  std::map<std::string, Packet> inputs = {{"in", input}};
  std::string graph = "input_stream: \"in\" ";
  std::string node = absl::StrCat(
      "node { calculator: \"DetectionsToRectsCalculator\" input_stream: \"",
      input_tag, ":in\" output_stream: \"", output_tag, ":out\" ");
  // Setting connect_size without image_size wires IMAGE_SIZE but sends no packet on it. That lets
  // a test see how the node behaves when the size is missing at a timestamp.
  if (image_size || connect_size) {
    absl::StrAppend(&graph, "input_stream: \"size\" ");
    absl::StrAppend(&node, "input_stream: \"IMAGE_SIZE:size\" ");
    if (image_size) inputs["size"] = MakePacket<ImageSize>(*image_size);
  }
  // The options block is written even when `options` is empty, giving an extension with no fields
  // set. Every test therefore runs with the calculator's defaults unless it names a field.
  absl::StrAppend(&node,
                  "options { [kavemi.DetectionsToRectsCalculatorOptions.ext] "
                  "{ ",
                  options, " } } }");
  // A graph that fails to build or run returns its status here, so callers read the error text
  // from the StatusOr.
  ASSIGN_OR_RETURN(PacketsByStream out,
                   RunGraphOnce(graph + node, inputs, {"out"}));
  return out["out"];
}

// EXPECT_FLOAT_EQ lets centres computed in float compare equal within a few ulps rather than bit
// for bit.
void ExpectNormRect(const NormalizedRect& rect, float x, float y, float width,
                    float height) {
  EXPECT_FLOAT_EQ(rect.x_center(), x);
  EXPECT_FLOAT_EQ(rect.y_center(), y);
  EXPECT_FLOAT_EQ(rect.width(), width);
  EXPECT_FLOAT_EQ(rect.height(), height);
}

TEST(DetectionsToRectsTest, PixelBoxes) {
  struct Case {
    // The expected centres match xmin + width / 2 in integer division, which truncates toward
    // zero. For example, 10 + 31/2 = 25 and 20 + 41/2 = 40, and with width -3 the result is 10 +
    // (-3)/2 = 9.
    int xmin, ymin, width, height, x_center, y_center;
  };
  for (const Case& c :
       std::vector<Case>{{10, 20, 31, 41, 25, 40}, {10, 20, -3, 41, 9, 40}}) {
    SCOPED_TRACE(c.width);
    auto out = Convert(
        "DETECTION",
        MakePacket<Detection>(PixelBox(c.xmin, c.ymin, c.width, c.height)),
        "RECT");
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), 1u);
    const Rect& rect = (*out)[0].Get<Rect>();
    EXPECT_EQ(rect.x_center(), c.x_center);
    EXPECT_EQ(rect.y_center(), c.y_center);
    EXPECT_EQ(rect.width(), c.width);
    EXPECT_EQ(rect.height(), c.height);
    // No rotation options are set, so the rect must not carry a rotation field at all.
    EXPECT_FALSE(rect.has_rotation());
  }
}

TEST(DetectionsToRectsTest, RelativeBoxesFirstOrAll) {
  const Detections detections = {RelativeBoxDetection(0.2f, 0.3f, 0.4f, 0.2f),
                                 RelativeBoxDetection(0, 0, 1, 1)};
  // With a single NORM_RECT output only the first detection is converted. Its centre is 0.2 +
  // 0.4/2 = 0.4 across and 0.3 + 0.2/2 = 0.4 down.
  auto out =
      Convert("DETECTIONS", MakePacket<Detections>(detections), "NORM_RECT");
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  ExpectNormRect((*out)[0].Get<NormalizedRect>(), 0.4f, 0.4f, 0.4f, 0.2f);

  // NORM_RECTS converts every detection in order, and the full-frame second box centres at 0.5,
  // 0.5.
  out = Convert("DETECTIONS", MakePacket<Detections>(detections), "NORM_RECTS");
  ASSERT_TRUE(out.ok()) << out.status();
  const auto& rects = (*out)[0].Get<std::vector<NormalizedRect>>();
  ASSERT_EQ(rects.size(), 2u);
  ExpectNormRect(rects[1], 0.5f, 0.5f, 1, 1);
}

TEST(DetectionsToRectsTest, KeypointSpans) {
  const Detection detection =
      WithKeypoints(Detection(), {{0.2f, 0.3f}, {0.6f, 0.5f}});
  // The detection has no box, so the rect spans the key points. x runs from 0.2 to 0.6 and y from
  // 0.3 to 0.5, giving centre (0.4, 0.4) and size 0.4 by 0.2.
  const std::string mode = "conversion_mode: USE_KEYPOINTS";
  auto out =
      Convert("DETECTION", MakePacket<Detection>(detection), "NORM_RECT", mode);
  ASSERT_TRUE(out.ok()) << out.status();
  ExpectNormRect((*out)[0].Get<NormalizedRect>(), 0.4f, 0.4f, 0.4f, 0.2f);

  // In a 640 by 480 image the same span scales to centre (0.4*640, 0.4*480) = (256, 192) and size
  // 0.4*640 = 256 by 0.2*480 = 96.
  out = Convert("DETECTION", MakePacket<Detection>(detection), "RECT", mode,
                ImageSize{640, 480});
  ASSERT_TRUE(out.ok()) << out.status();
  const Rect& rect = (*out)[0].Get<Rect>();
  EXPECT_EQ(rect.x_center(), 256);
  EXPECT_EQ(rect.y_center(), 192);
  EXPECT_EQ(rect.width(), 256);
  EXPECT_EQ(rect.height(), 96);

  // A single key point spans no area, so the conversion fails instead of producing a zero-size
  // rect.
  out = Convert("DETECTION",
                MakePacket<Detection>(WithKeypoints(Detection(), {{0, 0}})),
                "NORM_RECT", mode);
  EXPECT_THAT(out.status().message(),
              HasSubstr("2 or more key points required to calculate a rect."));
  // A pixel rect needs the image size.
  out = Convert("DETECTION", MakePacket<Detection>(detection), "RECT", mode);
  EXPECT_THAT(
      out.status().message(),
      HasSubstr("Rect with absolute coordinates calculation requires image "
                "size."));
}

TEST(DetectionsToRectsTest, RotationAgainstTheTargetAngle) {
  // The rotation vector runs from key point 0 to key point 1 and is compared against a 90 degree
  // target.
  const std::string rotation =
      "rotation_vector_start_keypoint_index: 0 "
      "rotation_vector_end_keypoint_index: 1 "
      "rotation_vector_target_angle_degrees: 90";
  struct Case {
    float end_x, end_y, rotation;
  };
  // Each case starts at the centre (0.5, 0.5). An end straight up expects 0, an end to the right
  // expects pi/2, and an end straight down expects -pi. The square 100 by 100 image keeps relative
  // directions equal to pixel directions.
  for (const Case& c : std::vector<Case>{{0.5f, 0.25f, 0.0f},
                                         {0.75f, 0.5f, M_PI / 2},
                                         {0.5f, 0.75f, -M_PI}}) {
    SCOPED_TRACE(absl::StrCat(c.end_x, ",", c.end_y));
    const Detection detection = WithKeypoints(
        RelativeBoxDetection(0, 0, 1, 1), {{0.5f, 0.5f}, {c.end_x, c.end_y}});
    auto out =
        Convert("DETECTIONS", MakePacket<Detections>(Detections{detection}),
                "NORM_RECTS", rotation, ImageSize{100, 100});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_NEAR((*out)[0].Get<std::vector<NormalizedRect>>()[0].rotation(),
                c.rotation, 1e-6);
  }
  // Without an image size at this timestamp: no output and no error.
  auto out = Convert(
      "DETECTIONS",
      MakePacket<Detections>(Detections{RelativeBoxDetection(0, 0, 1, 1)}),
      "NORM_RECTS", rotation, std::nullopt,
      /*connect_size=*/true);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_TRUE(out->empty());
  // Key point indices beyond the detection's key points are an error.
  out = Convert("DETECTIONS",
                MakePacket<Detections>(Detections{WithKeypoints(
                    RelativeBoxDetection(0, 0, 1, 1), {{0.5f, 0.5f}})}),
                "NORM_RECTS", rotation, ImageSize{100, 100});
  EXPECT_THAT(out.status().message(),
              HasSubstr("are not among the detection's 1 key points"));
}

TEST(DetectionsToRectsTest, EmptyLists) {
  struct Case {
    const char* output;
    bool zero_rect;
    size_t packets;
  };
  // Each case gives the zero-rect option and the number of packets expected. Of the list outputs,
  // only NORM_RECTS with the option on emits a packet, holding one rect. RECTS gets nothing even
  // with the option. The single-rect outputs each get one packet.
  for (const Case& c : std::vector<Case>{{"NORM_RECTS", false, 0},
                                         {"NORM_RECTS", true, 1},
                                         {"RECTS", true, 0},
                                         {"RECT", true, 1},
                                         {"NORM_RECT", true, 1}}) {
    SCOPED_TRACE(absl::StrCat(c.output, " ", c.zero_rect));
    auto out = Convert(
        "DETECTIONS", MakePacket<Detections>(), c.output,
        absl::StrCat("output_zero_rect_for_empty_detections: ", c.zero_rect));
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), c.packets);
    if (c.packets == 1 && std::string(c.output) == "NORM_RECTS") {
      EXPECT_EQ((*out)[0].Get<std::vector<NormalizedRect>>().size(), 1u);
    }
  }
}

TEST(DetectionsToRectsTest, Errors) {
  struct Case {
    const char* name;
    std::string options;
    std::string output;
    Detection detection;
    std::string message;
  };
  // Every case supplies a 10 by 10 image size so that failures come from the format or option
  // checks, not from a missing size.
  for (const Case& c : std::vector<Case>{
           {"relative box as pixels", "", "RECT",
            RelativeBoxDetection(0, 0, 1, 1),
            "Only Detection with formats of BOUNDING_BOX can be converted to "
            "Rect"},
           {"pixel box as relative", "", "NORM_RECT", PixelBox(0, 0, 1, 1),
            "Only Detection with formats of RELATIVE_BOUNDING_BOX can be "
            "converted to NormalizedRect"},
           {"both target angles",
            "rotation_vector_start_keypoint_index: 0 "
            "rotation_vector_end_keypoint_index: 1 "
            "rotation_vector_target_angle: 1 "
            "rotation_vector_target_angle_degrees: 90",
            "NORM_RECT", RelativeBoxDetection(0, 0, 1, 1),
            "has_rotation_vector_target_angle() ^"},
           {"no end key point", "rotation_vector_start_keypoint_index: 0",
            "NORM_RECT", RelativeBoxDetection(0, 0, 1, 1),
            "has_rotation_vector_end_keypoint_index()"},
       }) {
    SCOPED_TRACE(c.name);
    auto out = Convert("DETECTION", MakePacket<Detection>(c.detection),
                       c.output, c.options, ImageSize{10, 10});
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
  }
  // Two rect outputs on one node are rejected while the graph is set up, so no input packets are
  // needed.
  const std::string two_outputs = R"pb(
    input_stream: "in"
    node {
      calculator: "DetectionsToRectsCalculator"
      input_stream: "DETECTION:in"
      output_stream: "RECT:a"
      output_stream: "NORM_RECT:b"
    })pb";
  EXPECT_THAT(RunGraphOnce(two_outputs, {}, {}).status().message(),
              HasSubstr("Exactly one of NORM_RECT, RECT, NORM_RECTS or RECTS "
                        "output stream should be provided."));
}

}  // namespace
}  // namespace orvanta
