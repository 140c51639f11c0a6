/*
 * Tests DetectionProjectionCalculator through a two-list graph run once at timestamp 1. The tests
 * cover boxes and key points under known matrices, what missing inputs produce, and the errors for
 * wrong formats and malformed node configs.
 */
#include <array>
#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "calculators/util/cpu_graph_for_test.h"
#include "calculators/util/detection_for_test.h"
#include "framework/formats/detection.pb.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::kavemi::Detection;
using ::kavemi::LocationData;
using ::testing::HasSubstr;
using Detections = std::vector<Detection>;
using Matrix4x4 = std::array<float, 16>;

// Two indexed detection inputs let the tests check that an absent list yields no output on its
// paired stream.
constexpr char kGraph[] = R"pb(
  input_stream: "d0"
  input_stream: "d1"
  input_stream: "matrix"
  node {
    calculator: "DetectionProjectionCalculator"
    input_stream: "DETECTIONS:0:d0"
    input_stream: "DETECTIONS:1:d1"
    input_stream: "PROJECTION_MATRIX:matrix"
    output_stream: "DETECTIONS:0:p0"
    output_stream: "DETECTIONS:1:p1"
  }
)pb";

// A score and a label are added so the tests can check that fields other than the location survive
// projection.
Detection RelativeDetection(float xmin, float ymin, float width, float height) {
  Detection detection = RelativeBoxDetection(xmin, ymin, width, height);
  detection.add_score(0.5f);
  detection.add_label("face");
  return detection;
}

Matrix4x4 Matrix(float m0, float m1, float m3, float m4, float m5, float m7) {
  // Fills the x and y rows from the six arguments, keeps the z row as identity and sets the last
  // row to (0, 0, 0, 1). So Matrix(1, 0, 0, 0, 1, 0) is the identity.
  return {m0, m1, 0, m3, m4, m5, 0, m7, 0, 0, 1, 0, 0, 0, 0, 1};
}

absl::StatusOr<PacketsByStream> Project(
    const std::map<std::string, Packet>& inputs) {
  return RunGraphOnce(kGraph, inputs, {"p0", "p1"});
}

TEST(DetectionProjectionTest, ProjectsBoxesAndKeypoints) {
  struct Case {
    const char* name;
    Matrix4x4 matrix;
    std::array<float, 4> box;       // xmin, ymin, width, height
    std::array<float, 4> expected;  // the same after projection
    std::array<float, 2> keypoint;  // (1, 1) projected
  };
  // Expected values traced through Project. Scale and shift gives x' = 0.5x + 0.25, so box (0, 0,
  // 1, 1) spans 0.25 to 0.75 and key point (1, 1) goes to (0.75, 0.75). The quarter turn gives x'
  // = 1 - y and y' = x, so the corners of (0.1, 0.2, 0.3, 0.1) span x 0.7 to 0.8 and y 0.1 to 0.4,
  // and (1, 1) goes to (0, 1).
  for (const Case& c : std::vector<Case>{
           {"identity",
            Matrix(1, 0, 0, 0, 1, 0),
            {0.1f, 0.2f, 0.3f, 0.4f},
            {0.1f, 0.2f, 0.3f, 0.4f},
            {1, 1}},
           {"scale and shift",
            Matrix(0.5f, 0, 0.25f, 0, 0.5f, 0.25f),
            {0, 0, 1, 1},
            {0.25f, 0.25f, 0.5f, 0.5f},
            {0.75f, 0.75f}},
           {"quarter turn",
            Matrix(0, -1, 1, 1, 0, 0),
            {0.1f, 0.2f, 0.3f, 0.1f},
            {0.7f, 0.1f, 0.1f, 0.3f},
            {0, 1}},
       }) {
    // Labels any failure with its case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    Detection detection =
        RelativeDetection(c.box[0], c.box[1], c.box[2], c.box[3]);
    auto* keypoint =
        detection.mutable_location_data()->add_relative_keypoints();
    keypoint->set_x(1);
    keypoint->set_y(1);
    // The key point label checks that projection rewrites only the key point's coordinates.
    keypoint->set_keypoint_label("nose");
    auto out = Project({{"d0", MakePacket<Detections>(Detections{detection})},
                        {"matrix", MakePacket<Matrix4x4>(c.matrix)}});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["p0"].size(), 1u);
    EXPECT_TRUE((*out)["p1"].empty());  // no input, no output
    const Detections& projected = (*out)["p0"][0].Get<Detections>();
    ASSERT_EQ(projected.size(), 1u);
    const auto& location = projected[0].location_data();
    EXPECT_EQ(location.format(), LocationData::RELATIVE_BOUNDING_BOX);
    const auto& box = location.relative_bounding_box();
    EXPECT_NEAR(box.xmin(), c.expected[0], 1e-6);
    EXPECT_NEAR(box.ymin(), c.expected[1], 1e-6);
    EXPECT_NEAR(box.width(), c.expected[2], 1e-6);
    EXPECT_NEAR(box.height(), c.expected[3], 1e-6);
    EXPECT_NEAR(location.relative_keypoints(0).x(), c.keypoint[0], 1e-6);
    EXPECT_NEAR(location.relative_keypoints(0).y(), c.keypoint[1], 1e-6);
    EXPECT_EQ(location.relative_keypoints(0).keypoint_label(), "nose");
    EXPECT_EQ(projected[0].label(0), "face");
  }
}

TEST(DetectionProjectionTest, NeedsTheMatrixAndWritesEmptyLists) {
  // With no matrix, Process returns before reading any list, so neither output gets a packet even
  // though both inputs do.
  auto out = Project({{"d0", MakePacket<Detections>(
                                 Detections{RelativeDetection(0, 0, 1, 1)})},
                      {"d1", MakePacket<Detections>()}});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_TRUE((*out)["p0"].empty());
  EXPECT_TRUE((*out)["p1"].empty());

  // An empty list still yields one packet, holding an empty list, on its paired output.
  out = Project({{"d1", MakePacket<Detections>()},
                 {"matrix", MakePacket<Matrix4x4>(Matrix(1, 0, 0, 0, 1, 0))}});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["p1"].size(), 1u);
  EXPECT_TRUE((*out)["p1"][0].Get<Detections>().empty());
}

TEST(DetectionProjectionTest, RejectsNonRelativeDetectionsAndBadContracts) {
  Detection pixels = RelativeDetection(0, 0, 1, 1);
  pixels.mutable_location_data()->set_format(LocationData::BOUNDING_BOX);
  // Both a pixel-format detection and a default-constructed one are expected to fail the same
  // format check.
  for (const Detection& detection : {pixels, Detection()}) {
    auto out = Project({{"d0", MakePacket<Detections>(Detections{detection})},
                        {"matrix", MakePacket<Matrix4x4>()}});
    EXPECT_THAT(out.status().message(),
                HasSubstr("location->format() == "
                          "LocationData::RELATIVE_BOUNDING_BOX"));
  }
  const std::string no_matrix = R"pb(
    input_stream: "d0"
    node {
      calculator: "DetectionProjectionCalculator"
      input_stream: "DETECTIONS:d0"
      output_stream: "DETECTIONS:p0"
    })pb";
  // This fails in GetContract at graph initialization, so no packets are needed.
  EXPECT_THAT(RunGraphOnce(no_matrix, {}, {}).status().message(),
              HasSubstr("Missing one or more input streams."));
  const std::string unpaired = R"pb(
    input_stream: "d0"
    input_stream: "matrix"
    node {
      calculator: "DetectionProjectionCalculator"
      input_stream: "DETECTIONS:d0"
      input_stream: "PROJECTION_MATRIX:matrix"
    })pb";
  // One DETECTIONS input against zero DETECTIONS outputs fails the count check.
  EXPECT_THAT(RunGraphOnce(unpaired, {}, {}).status().message(),
              HasSubstr("Same number of DETECTIONS input and output is "
                        "required."));
}

}  // namespace
}  // namespace orvanta
