/*
 * Checks the wire layout of some format messages and that the registrations in
 * format_registration.cc take effect. Each listed message can be made as an empty packet by name,
 * an unknown name gives kNotFound, and the matrix types report the names given to
 * KAVEMI_REGISTER_TYPE.
 */
#include <string>
#include <vector>

#include "framework/formats/body_rig.pb.h"
#include "framework/formats/matrix.h"
#include "framework/formats/matrix_data.pb.h"
#include "framework/formats/time_series_header.pb.h"
#include "framework/message_holder_registry.h"
#include "framework/packet.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

TEST(FormatMessagesTest, Rotation6dIsSixSeparatelyTaggedFloats) {
  kavemi::Joint joint;
  for (int i = 0; i < 6; ++i) joint.add_rotation_6d(1.0f);
  const std::string bytes = joint.SerializeAsString();
  // Each element: key 0x0d (field 1, 32-bit) and four bytes.
  ASSERT_EQ(bytes.size(), 6u * 5u);
  // Every fifth byte is a key, so each float carries its own tag. A packed field would instead be
  // one key and a length before 24 data bytes, 26 bytes in all.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bytes[5 * i], '\x0d') << i;
}

TEST(FormatMessagesTest, PackedDataIsOneLengthDelimitedBlock) {
  kavemi::MatrixData matrix;
  matrix.set_rows(2);
  matrix.set_cols(3);
  for (int i = 0; i < 6; ++i) matrix.add_packed_data(static_cast<float>(i));
  const std::string bytes = matrix.SerializeAsString();
  // rows, cols, then key 0x1a (field 3, length-delimited), length 24, data.
  const std::string expected_head = {'\x08', '\x02', '\x10', '\x03', '\x1a',
                                     '\x18'};
  // Six floats of four bytes each make the 24-byte block that follows the six-byte head.
  ASSERT_EQ(bytes.size(), expected_head.size() + 24);
  EXPECT_EQ(bytes.substr(0, expected_head.size()), expected_head);
  EXPECT_FALSE(matrix.has_layout());
  // An unset layout reads as COLUMN_MAJOR, and the next check fixes the number ROW_MAJOR has on
  // the wire.
  EXPECT_EQ(matrix.layout(), kavemi::MatrixData::COLUMN_MAJOR);
  EXPECT_EQ(kavemi::MatrixData::ROW_MAJOR, 1);
}

TEST(FormatMessagesTest, EmptyTimeSeriesHeaderIsInitializedAndZeroBytes) {
  kavemi::TimeSeriesHeader header;
  EXPECT_TRUE(header.IsInitialized());
  EXPECT_EQ(header.ByteSizeLong(), 0u);
  EXPECT_TRUE(header.SerializeAsString().empty());
}

TEST(FormatMessagesTest, PacketsAreMadeByMessageName) {
  for (const char* name :
       {"kavemi.ClassificationList", "kavemi.LandmarkList", "kavemi.JointList",
        "kavemi.MatrixData", "kavemi.TimeSeriesHeader"}) {
    // SCOPED_TRACE adds the name to every failure in this iteration. An ASSERT failure still ends
    // the whole test.
    SCOPED_TRACE(name);
    absl::StatusOr<Packet> packet = MakeEmptyMessagePacket(name);
    ASSERT_TRUE(packet.ok()) << packet.status();
    ASSERT_NE(packet->GetProtoMessageLite(), nullptr);
    EXPECT_EQ(packet->GetProtoMessageLite()->GetTypeName(), name);
    EXPECT_EQ(packet->GetProtoMessageLite()->ByteSizeLong(), 0u);
  }
  absl::StatusOr<Packet> joints = MakeEmptyMessagePacket("kavemi.JointList");
  ASSERT_TRUE(joints.ok());
  EXPECT_EQ(joints->Get<kavemi::JointList>().joint_size(), 0);

  EXPECT_EQ(MakeEmptyMessagePacket("kavemi.NoSuchMessage").status().code(),
            absl::StatusCode::kNotFound);
}

TEST(FormatMessagesTest, MatrixTypesCarryTheirRegisteredNames) {
  // The expected strings are the ones passed to KAVEMI_REGISTER_TYPE in format_registration.cc.
  // JointList is registered only as a message holder there, so it gets no registered name.
  EXPECT_EQ(MakePacket<Matrix>(Matrix(2, 2)).RegisteredTypeName(),
            "::Eigen::Matrix<float,-1,-1,0,-1,-1>");
  EXPECT_EQ(MakePacket<kavemi::MatrixData>().RegisteredTypeName(),
            "::kavemi::MatrixData");
  EXPECT_EQ(MakePacket<std::vector<Matrix>>().RegisteredTypeName(),
            "::std::vector<::Eigen::Matrix<float,-1,-1,0,-1,-1>>");
  // Unregistered message types report their qualified name instead.
  EXPECT_EQ(MakePacket<kavemi::JointList>().RegisteredTypeName(), "");
  // The check only asks that the debug name contain JointList.
  EXPECT_NE(MakePacket<kavemi::JointList>().DebugTypeName().find("JointList"),
            std::string::npos);
}

}  // namespace
}  // namespace orvanta
