/*
 * Tests FillPacketSet against a three-slot type set: tags A and B and one untagged slot, named a,
 * b and c, expecting int, string and int. The cases cover filling by name while ignoring extra
 * packets, counting absent names instead of failing, and gathering missing and mistyped slots into
 * one InvalidArgument status.
 */
#include "framework/tool/fill_packet_set.h"

#include <map>
#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/tool/tag_map.h"

namespace orvanta {
namespace tool {
namespace {

using ::testing::HasSubstr;

class FillPacketSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "A:a" gives tag A the side packet name a; the bare "c" becomes the untagged slot, read below
    // as Get("", 0).
    auto tag_map = TagMap::Create(std::vector<std::string>{"A:a", "B:b", "c"});
    ASSERT_TRUE(tag_map.ok());
    types_ = std::make_unique<PacketTypeSet>(*tag_map);
    types_->Get("A", 0).Set<int>();
    types_->Get("B", 0).Set<std::string>();
    types_->Get("", 0).Set<int>();
  }

  std::unique_ptr<PacketTypeSet> types_;
};

TEST_F(FillPacketSetTest, FillsSlotsByName) {
  std::map<std::string, Packet> side_packets = {
      {"a", MakePacket<int>(1)},
      {"b", MakePacket<std::string>("x")},
      {"c", MakePacket<int>(3)},
      {"unused", MakePacket<int>(4)}};
  auto set = FillPacketSet(*types_, side_packets, nullptr);
  ASSERT_TRUE(set.ok()) << set.status();
  EXPECT_EQ((*set)->Get("B", 0).Get<std::string>(), "x");
  EXPECT_EQ((*set)->Get("", 0).Get<int>(), 3);
}

TEST_F(FillPacketSetTest, CountsMissingPacketsWhenAskedTo) {
  int missing = -1;
  auto set = FillPacketSet(*types_, {{"b", MakePacket<std::string>("x")}},
                           &missing);
  ASSERT_TRUE(set.ok()) << set.status();
  // Only b is supplied, so a and c count as missing (2), and their slots stay empty.
  EXPECT_EQ(missing, 2);
  EXPECT_TRUE((*set)->Get("A", 0).IsEmpty());
}

TEST_F(FillPacketSetTest, ReportsEveryFailureInOneStatus) {
  // b holds an int where a string is expected, and a and c are absent, so three errors must appear
  // in one message.
  auto set =
      FillPacketSet(*types_, {{"b", MakePacket<int>(2)}}, /*missing=*/nullptr);
  ASSERT_FALSE(set.ok());
  const std::string message(set.status().message());
  EXPECT_THAT(message, HasSubstr("FillPacketSet failed:"));
  EXPECT_THAT(message, HasSubstr("Missing input side packet: a"));
  EXPECT_THAT(message, HasSubstr("Missing input side packet: c"));
  EXPECT_THAT(message, HasSubstr("Packet \"b\" with tag \"B\" and index 0 "
                                 "failed validation.  "));
  EXPECT_EQ(set.status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
