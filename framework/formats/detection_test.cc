/*
 * Checks how kavemi.Detection and kavemi.Locus behave as protobuf messages: the bytes their
 * repeated fields produce and accept, what unset submessages and optional fields read as, and how
 * missing required fields show through IsInitialized and checked parsing. The last test checks
 * that the registration in detection_registration.cc lets a detection packet be made from its
 * message name.
 */
#include <string>

#include "framework/formats/annotation/locus.pb.h"
#include "framework/formats/detection.pb.h"
#include "framework/message_holder_registry.h"
#include "framework/packet.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

// Pins the packed encoding, with each repeated field written as one length-delimited block, so any
// change to how the fields are packed shows up as different bytes.
TEST(DetectionMessagesTest, LabelIdsAndScoresArePackedOnTheWire) {
  kavemi::Detection detection;
  detection.add_label_id(3);
  detection.add_label_id(7);
  detection.add_score(1.0f);
  const std::string bytes = detection.SerializeAsString();
  // label_id: key 0x12 (field 2, length-delimited), length 2, 3, 7; score:
  // key 0x1a, length 4, the float 1.0.
  const std::string expected = {'\x12', '\x02', '\x03', '\x07', '\x1a',
                                '\x04', '\x00', '\x00', '\x80', '\x3f'};
  EXPECT_EQ(bytes, expected);
}

// The reverse of the test above: a protobuf parser also accepts the unpacked form of a packed
// repeated scalar field, and this checks that the values and their order survive.
TEST(DetectionMessagesTest, UnpackedLabelIdsAndScoresAreAccepted) {
  // label_id 3 and 7 as two varints (key 0x10), score 1.0 as a fixed32
  // (key 0x1d).
  const std::string bytes = {'\x10', '\x03', '\x10', '\x07', '\x1d',
                             '\x00', '\x00', '\x80', '\x3f'};
  kavemi::Detection detection;
  ASSERT_TRUE(detection.ParseFromString(bytes));
  ASSERT_EQ(detection.label_id_size(), 2);
  EXPECT_EQ(detection.label_id(0), 3);
  EXPECT_EQ(detection.label_id(1), 7);
  ASSERT_EQ(detection.score_size(), 1);
  EXPECT_EQ(detection.score(0), 1.0f);
}

// Reading an unset submessage returns its default instance without setting it, so
// has_location_data stays false after the reads below.
TEST(DetectionMessagesTest, AbsentLocationReadsAsGlobal) {
  kavemi::Detection detection;
  EXPECT_FALSE(detection.has_location_data());
  EXPECT_EQ(detection.location_data().format(), kavemi::LocationData::GLOBAL);
  EXPECT_FALSE(detection.location_data().has_relative_bounding_box());
  EXPECT_EQ(detection.location_data().relative_keypoints_size(), 0);
}

// Only y and left_x are set; the error string names the missing right_x by its full path from the
// detection.
TEST(DetectionMessagesTest,
     IncompleteMaskIntervalLeavesDetectionUninitialized) {
  kavemi::Detection detection;
  auto* interval = detection.mutable_location_data()
                       ->mutable_mask()
                       ->mutable_rasterization()
                       ->add_interval();
  interval->set_y(1);
  interval->set_left_x(2);
  EXPECT_FALSE(detection.IsInitialized());
  EXPECT_EQ(detection.InitializationErrorString(),
            "location_data.mask.rasterization.interval[0].right_x");
  // Its bytes, written without the check, fail a checked parse.
  const std::string bytes = detection.SerializePartialAsString();
  kavemi::Detection parsed;
  // ParseFromString rejects bytes whose required fields are absent, while ParsePartialFromString
  // skips that check.
  EXPECT_FALSE(parsed.ParseFromString(bytes));
  EXPECT_TRUE(parsed.ParsePartialFromString(bytes));

  kavemi::DetectionList list;
  *list.add_detection() = detection;
  EXPECT_FALSE(list.IsInitialized());
  // The list holds a copy, so setting right_x here leaves the list uninitialized until the
  // detection is copied in again.
  interval->set_right_x(4);
  *list.mutable_detection(0) = detection;
  EXPECT_TRUE(list.IsInitialized());
}

TEST(DetectionMessagesTest, LocusDefaults) {
  kavemi::Locus locus;
  EXPECT_EQ(locus.locus_type(), kavemi::Locus::GLOBAL);
  EXPECT_TRUE(locus.concatenatable());
  EXPECT_EQ(locus.timestamp(), -1);
  EXPECT_FALSE(locus.has_locus_type());
  EXPECT_FALSE(locus.has_concatenatable());
  EXPECT_FALSE(locus.has_timestamp());
  EXPECT_FALSE(locus.has_bounding_box());
  EXPECT_FALSE(locus.has_region());
  EXPECT_EQ(locus.component_locus_size(), 0);
  // Unset optional fields read as their declared defaults but are not written, so the empty locus
  // serializes to zero bytes.
  EXPECT_EQ(locus.ByteSizeLong(), 0u);
  // An incomplete component region makes the locus uninitialized.
  locus.add_component_locus()->mutable_region()->add_interval()->set_y(0);
  EXPECT_FALSE(locus.IsInitialized());
}

// The name resolves through KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::Detection) in
// detection_registration.cc, and the packet holds an empty detection.
TEST(DetectionMessagesTest, DetectionPacketsAreMadeByMessageName) {
  absl::StatusOr<Packet> packet = MakeEmptyMessagePacket("kavemi.Detection");
  ASSERT_TRUE(packet.ok()) << packet.status();
  EXPECT_EQ(packet->Get<kavemi::Detection>().score_size(), 0);
  EXPECT_EQ(packet->GetProtoMessageLite()->GetTypeName(), "kavemi.Detection");
}

}  // namespace
}  // namespace orvanta
