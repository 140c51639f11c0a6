/*
 * Tests the non-maximum suppression calculator by wrapping it in a one-node graph text, built from
 * the given options and input packets, and running that graph once. Each check looks at the
 * detections output at timestamp 1. The helpers build detections with a relative box and one label
 * and score, append key points, and list first scores. The cases cover where each overlap measure
 * starts to suppress and which label survives. They also cover empty and unlabelled input, the
 * greedy limit and score threshold, merging two streams, weighted averaging, pixel boxes measured
 * against an image, and the error messages for bad options or detections.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "calculators/util/cpu_graph_for_test.h"
#include "calculators/util/detection_for_test.h"
#include "framework/formats/detection.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using ::kavemi::Detection;
using ::kavemi::LocationData;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Detections = std::vector<Detection>;

// Builds a detection with one label id and one score, so every test detection counts as labelled;
// tests that need an unlabelled one clear the id afterwards.
Detection Relative(float score, float xmin, float ymin, float width,
                   float height, int label_id = 0) {
  Detection detection = RelativeBoxDetection(xmin, ymin, width, height);
  detection.add_label_id(label_id);
  detection.add_score(score);
  return detection;
}

// Key points are appended in order, so the weighted test can pair them by index across detections.
void AddKeypoint(Detection& detection, float x, float y) {
  auto* keypoint = detection.mutable_location_data()->add_relative_keypoints();
  keypoint->set_x(x);
  keypoint->set_y(y);
}

// Runs one suppression node over one timestamp. `inputs` maps the node's
// input stream specs ("0", "1", "IMAGE") to their packets; an empty packet
// declares the stream but sends nothing. Returns the output packets.
absl::StatusOr<std::vector<Packet>> RunNode(
    const std::string& options, const std::map<std::string, Packet>& inputs) {
  std::string graph;
  std::string node = "node { calculator: \"NonMaxSuppressionCalculator\" ";
  std::map<std::string, Packet> sent;
  // Streams are named in0, in1, ... in std::map key order, which sorts "0" before "1" before
  // "IMAGE".
  int n = 0;
  for (const auto& [spec, packet] : inputs) {
    const std::string name = absl::StrCat("in", n++);
    absl::StrAppend(&graph, "input_stream: \"", name, "\" ");
    // Only IMAGE gets a tag; "0" and "1" become untagged inputs, and their index comes from their
    // position, which the sorted map keeps as 0 then 1.
    absl::StrAppend(&node, "input_stream: \"", spec == "IMAGE" ? "IMAGE:" : "",
                    name, "\" ");
    // Empty packets are left out of `sent`, so the stream exists in the graph but carries nothing
    // at the timestamp.
    if (!packet.IsEmpty()) sent[name] = packet;
  }
  absl::StrAppend(&node,
                  "output_stream: \"out\" options { "
                  "[kavemi.NonMaxSuppressionCalculatorOptions.ext] { ",
                  options, " } } }");
  // Any error from building or running the graph is returned unchanged as the status; the Errors
  // test reads its message.
  ASSIGN_OR_RETURN(PacketsByStream out,
                   RunGraphOnce(graph + node, sent, {"out"}));
  return out["out"];
}

// The detections output at timestamp 1; an error if there were none.
absl::StatusOr<Detections> RunOnce(const std::string& options,
                                   const Detections& detections) {
  ASSIGN_OR_RETURN(
      std::vector<Packet> out,
      RunNode(options, {{"0", MakePacket<Detections>(detections)}}));
  // Only the first output packet is checked; a missing packet becomes NotFound, so callers can
  // tell "no output" apart from a node error.
  if (out.empty() || out[0].Timestamp() != Timestamp(1)) {
    return absl::NotFoundError("no output at timestamp 1");
  }
  return out[0].Get<Detections>();
}

// Reads score(0) only, which holds because the calculator leaves a single score per detection (see
// KeepsTheBestLabelOnly).
std::vector<float> Scores(const Detections& detections) {
  std::vector<float> scores;
  for (const Detection& d : detections) scores.push_back(d.score(0));
  return scores;
}

// Two unit boxes with the second shifted: x by 0.5 gives intersection 0.5 and union 1.5, so 1/3;
// intersection over one box's area gives 0.5/1. Shifted diagonally by 0.5, the intersection is
// 0.25 and the union 1.75. The JACCARD expectation of 0.25/2.25 uses 2.25 = 1.5 × 1.5, the area of
// the box enclosing both, which in the x-only case equals the union.
TEST(NonMaxSuppressionTest, OverlapMeasures) {
  struct Case {
    const char* type;
    float xmin, ymin;  // of the second unit box; the first is at (0, 0)
    float overlap;
  };
  for (const Case& c : std::vector<Case>{
           {"INTERSECTION_OVER_UNION", 0.5f, 0, 1.0f / 3},
           {"JACCARD", 0.5f, 0, 1.0f / 3},
           {"MODIFIED_JACCARD", 0.5f, 0, 0.5f},
           {"JACCARD", 0.5f, 0.5f, 0.25f / 2.25f},
           {"INTERSECTION_OVER_UNION", 0.5f, 0.5f, 0.25f / 1.75f},
           {"JACCARD", 2, 2, 0},
           {"INTERSECTION_OVER_UNION", 1, 0, 0},
       }) {
    SCOPED_TRACE(absl::StrCat(c.type, " ", c.xmin, ",", c.ymin));
    const Detections detections = {Relative(0.9f, 0, 0, 1, 1),
                                   Relative(0.8f, c.xmin, c.ymin, 1, 1)};
    // Suppressed just below the overlap, kept just above it.
    for (float delta : {-0.01f, 0.01f}) {
      auto out = RunOnce(
          absl::StrCat("overlap_type: ", c.type,
                       " min_suppression_threshold: ", c.overlap + delta),
          detections);
      ASSERT_TRUE(out.ok()) << out.status();
      // For the zero-overlap cases a threshold of -0.01 still suppresses, so even disjoint or
      // edge-touching boxes reach it.
      EXPECT_EQ(out->size(), delta < 0 ? 1u : 2u) << delta;
    }
  }
}

// Label 3 scores 0.2 and label 7 scores 0.9, so only label id 7 and score 0.9 remain, while the
// label strings are passed through whole.
TEST(NonMaxSuppressionTest, KeepsTheBestLabelOnly) {
  Detection detection = Relative(0.2f, 0, 0, 1, 1, 3);
  detection.add_label_id(7);
  detection.add_score(0.9f);
  detection.add_label("three");
  detection.add_label("seven");
  auto out = RunOnce("", {detection});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_THAT((*out)[0].label_id(), ElementsAre(7));
  EXPECT_THAT((*out)[0].score(), ElementsAre(0.9f));
  EXPECT_THAT((*out)[0].label(), ElementsAre("three", "seven"));

  // Labels only: the best label is kept.
  Detection named = Relative(0.2f, 0, 0, 1, 1);
  // With the id cleared the detection has scores 0.2 and 0.4 and labels "a" and "b", so the label
  // at the higher score's index, "b", is kept.
  named.clear_label_id();
  named.add_score(0.4f);
  named.add_label("a");
  named.add_label("b");
  out = RunOnce("", {named});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_THAT((*out)[0].label(), ElementsAre("b"));
}

TEST(NonMaxSuppressionTest, EmptyInputs) {
  // No detections at all: nothing, or an empty list when asked for.
  for (bool return_empty : {false, true}) {
    // RunNode is used instead of RunOnce because, with return_empty_detections false, no packet is
    // written and RunOnce would report NotFound.
    auto out = RunNode(absl::StrCat("return_empty_detections: ", return_empty),
                       {{"0", MakePacket<Detections>()}});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), return_empty ? 1u : 0u);
    if (return_empty) {
      EXPECT_TRUE((*out)[0].Get<Detections>().empty());
    }
  }
  // Detections without labels are dropped, but a list is written.
  Detection unlabelled = Relative(0.9f, 0, 0, 1, 1);
  unlabelled.clear_label_id();
  auto out = RunOnce("", {unlabelled});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_TRUE(out->empty());
}

TEST(NonMaxSuppressionTest, GreedyLimitAndScoreThreshold) {
  // The three 0.1-wide boxes, spaced 0.2 apart, never overlap, so only the limit and the score
  // threshold remove any. Their input order 0.6, 0.4, 0.9 also checks that output is sorted by
  // score.
  const Detections disjoint = {Relative(0.6f, 0, 0, 0.1f, 0.1f),
                               Relative(0.4f, 0.2f, 0.2f, 0.1f, 0.1f),
                               Relative(0.9f, 0.4f, 0.4f, 0.1f, 0.1f)};
  auto out = RunOnce("max_num_detections: 1", disjoint);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_THAT(Scores(*out), ElementsAre(0.9f));
  // A limit far beyond the detections reserves no more than they need.
  out = RunOnce("max_num_detections: 2147483647", disjoint);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_THAT(Scores(*out), ElementsAre(0.9f, 0.6f, 0.4f));
  out = RunOnce("min_score_threshold: 0.5", disjoint);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_THAT(Scores(*out), ElementsAre(0.9f, 0.6f));
}

TEST(NonMaxSuppressionTest, GreedyMergesStreamsAndKeepsTheBest) {
  // Each stream holds one unit box and the second is shifted 0.1 in x. The intersection is 0.9 and
  // the union 1.1, so they overlap by about 0.82, above 0.5, and only the better box across both
  // streams survives.
  auto out = RunNode(
      "num_detection_streams: 2 min_suppression_threshold: 0.5",
      {{"0", MakePacket<Detections>(Detections{Relative(0.5f, 0, 0, 1, 1)})},
       {"1",
        MakePacket<Detections>(Detections{Relative(0.7f, 0.1f, 0, 1, 1)})}});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_THAT(Scores((*out)[0].Get<Detections>()), ElementsAre(0.7f));
}

TEST(NonMaxSuppressionTest, WeightedAveragesOverlappingDetections) {
  // a spans (0.1,0.2)-(0.5,0.6) and b spans (0.2,0.1)-(0.6,0.6). Their intersection is 0.3 × 0.4 =
  // 0.12 and their union is 0.16 + 0.2 - 0.12 = 0.24, so the IoU is 0.5, above 0.3, and they
  // merge. Passing b first checks that the higher-scored a is still taken as the top.
  Detection a = Relative(0.9f, 0.1f, 0.2f, 0.4f, 0.4f);
  Detection b = Relative(0.3f, 0.2f, 0.1f, 0.4f, 0.5f);
  AddKeypoint(a, 0.2f, 0.3f);
  AddKeypoint(a, 0.4f, 0.4f);
  AddKeypoint(b, 0.6f, 0.7f);  // b lacks the second key point
  auto out = RunOnce(
      "algorithm: WEIGHTED min_suppression_threshold: 0.3 "
      "overlap_type: INTERSECTION_OVER_UNION",
      {b, a});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  const Detection& merged = (*out)[0];
  const auto& box = merged.location_data().relative_bounding_box();
  // Score-weighted mean of one coordinate. For example xmin = (0.9·0.1 + 0.3·0.2)/1.2 = 0.125, and
  // the first key point's x = (0.18 + 0.18)/1.2 = 0.3.
  const auto corner = [](float ca, float cb) {
    return (0.9f * ca + 0.3f * cb) / 1.2f;
  };
  EXPECT_NEAR(box.xmin(), corner(0.1f, 0.2f), 1e-6);
  EXPECT_NEAR(box.ymin(), corner(0.2f, 0.1f), 1e-6);
  EXPECT_NEAR(box.xmin() + box.width(), corner(0.5f, 0.6f), 1e-6);
  EXPECT_NEAR(box.ymin() + box.height(), corner(0.6f, 0.6f), 1e-6);
  // The merged detection keeps the top's score of 0.9, not an average.
  EXPECT_THAT(merged.score(), ElementsAre(0.9f));
  ASSERT_EQ(merged.location_data().relative_keypoints_size(), 2);
  EXPECT_NEAR(merged.location_data().relative_keypoints(0).x(),
              corner(0.2f, 0.6f), 1e-6);
  // The second key point exists only in a, so it is kept as it is rather than averaged.
  EXPECT_NEAR(merged.location_data().relative_keypoints(1).x(), 0.4f, 1e-6);
  EXPECT_NEAR(merged.location_data().relative_keypoints(1).y(), 0.4f, 1e-6);
}

TEST(NonMaxSuppressionTest, WeightedLosesNoDetection) {
  const Detections overlapping = {Relative(0.5f, 0, 0, 1, 1),
                                  Relative(0.9f, 0.1f, 0, 1, 1),
                                  Relative(0.7f, 0, 0.1f, 0, 0)};
  // A threshold of 1 merges nothing: every detection, best first, unchanged.
  auto out = RunOnce("algorithm: WEIGHTED", overlapping);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_THAT(Scores(*out), ElementsAre(0.9f, 0.7f, 0.5f));
  // Byte-equal serialization shows that a detection merged with nothing keeps every field of its
  // input.
  EXPECT_EQ((*out)[0].SerializeAsString(), overlapping[1].SerializeAsString());
  // A zero-area top is output on its own; the limit does not apply.
  out = RunOnce(
      "algorithm: WEIGHTED min_suppression_threshold: 0.3 "
      "max_num_detections: 1",
      {Relative(0.9f, 0.5f, 0.5f, 0, 0), Relative(0.8f, 0, 0, 1, 1),
       Relative(0.7f, 2, 2, 1, 1)});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_THAT(Scores(*out), ElementsAre(0.9f, 0.8f, 0.7f));
}

TEST(NonMaxSuppressionTest, PixelBoxesAreComparedRelativeToTheImage) {
  // The box is set in pixel units through bounding_box, not relative_bounding_box, so the image
  // size is needed to compare it.
  Detection pixels;
  pixels.add_label_id(0);
  pixels.add_score(0.9f);
  pixels.mutable_location_data()->set_format(LocationData::BOUNDING_BOX);
  auto* box = pixels.mutable_location_data()->mutable_bounding_box();
  box->set_xmin(0);
  box->set_ymin(0);
  box->set_width(100);
  box->set_height(100);
  // The same area as the pixel box in a 200 x 100 image.
  const Detections detections = {pixels, Relative(0.8f, 0, 0, 0.5f, 1)};
  // In the 200 x 100 image the 100 x 100 pixel box is relative 0.5 x 1, the same as the second
  // box, so they overlap by 1, above 0.9, and only the 0.9 detection is kept.
  auto out = RunNode(
      "min_suppression_threshold: 0.9",
      {{"0", MakePacket<Detections>(detections)},
       {"IMAGE", MakePacket<ImageFrame>(kavemi::ImageFormat::SRGB, 200, 100)}});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_THAT(Scores((*out)[0].Get<Detections>()), ElementsAre(0.9f));

  // Without the image the pixel box cannot be compared.
  EXPECT_EQ(RunOnce("", detections).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(NonMaxSuppressionTest, Errors) {
  // no_scores still has its label id, and mismatched has two scores for one label, so both fail
  // the same count check.
  Detection no_scores = Relative(0.9f, 0, 0, 1, 1);
  no_scores.clear_score();
  Detection mismatched = Relative(0.9f, 0, 0, 1, 1);
  mismatched.add_score(0.1f);
  Detection invalid = Relative(0.8f, 0, 0, 1, 1);
  invalid.mutable_location_data()
      ->mutable_relative_bounding_box()
      ->clear_width();
  struct Case {
    const char* name;
    std::string options;
    Detections detections;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"no streams",
            "num_detection_streams: 0",
            {},
            "At least one detection stream need to be specified."},
           {"zero limit",
            "max_num_detections: 0",
            {},
            "max_num_detections=0 is not a valid value. Please choose a "
            "positive number of you want to limit the number of output "
            "detections, or set -1 if you do not want any limit."},
           {"no scores",
            "",
            {no_scores},
            "Number of scores must be equal to number of detections."},
           {"mismatched scores",
            "",
            {mismatched},
            "Number of scores must be equal to number of detections."},
           {"invalid location",
            "",
            {Relative(0.9f, 0, 0, 1, 1), invalid},
            "lacks the fields"},
           {"weighted, invalid location",
            "algorithm: WEIGHTED",
            {invalid},
            "lacks the fields"},
           {"unspecified overlap",
            "overlap_type: UNSPECIFIED_OVERLAP_TYPE",
            {Relative(0.9f, 0, 0, 1, 1), Relative(0.8f, 0, 0, 1, 1)},
            "Unrecognized overlap type: 0"},
       }) {
    SCOPED_TRACE(c.name);
    // Cases with no detections need no packet at all, because the options alone make the run fail.
    auto out = c.detections.empty()
                   ? RunNode(c.options, {{"0", Packet()}}).status()
                   : RunOnce(c.options, c.detections).status();
    // An OK status has an empty message, so a case that unexpectedly succeeds fails this substring
    // match.
    EXPECT_THAT(out.message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace orvanta
