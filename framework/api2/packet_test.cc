/*
 * Tests api2 packets against orvanta::Packet. Conversions in both directions share or take the
 * same holder and keep the timestamp. Typed packets are read, re-stamped and given fallbacks, and
 * Consume releases the payload only from its sole owner. OneOf packets report and visit the
 * alternative they hold, and a typed Get of an empty or mistyped packet ends the process. Holder
 * identity is compared through GetHolder addresses, and payload identity through the addresses
 * that Get returns.
 */
#include "framework/api2/packet.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "framework/packet.h"
#include "framework/timestamp.h"

namespace orvanta {
namespace api2 {
namespace {

using ::testing::HasSubstr;
using packet_internal::GetHolder;

TEST(Api2PacketTest, ConversionsShareTheHolderAndTimestamp) {
  orvanta::Packet old = orvanta::MakePacket<int>(7).At(Timestamp(10));

  PacketBase typed = FromOldPacket(old);
  EXPECT_FALSE(typed.IsEmpty());
  EXPECT_EQ(typed.Timestamp(), Timestamp(10));
  EXPECT_EQ(typed.Get<int>(), 7);

  orvanta::Packet back = ToOldPacket(typed);
  // The same holder address shows that ToOldPacket copied the shared pointer, not the payload.
  EXPECT_EQ(GetHolder(back), GetHolder(old));
  EXPECT_EQ(back.Timestamp(), Timestamp(10));
  EXPECT_FALSE(typed.IsEmpty());  // the copy form leaves the source alone
  EXPECT_EQ(&typed.Get<int>(), &old.Get<int>());

  // A default orvanta::Packet has no holder and an Unset timestamp, and both survive the round
  // trip.
  PacketBase empty = FromOldPacket(orvanta::Packet());
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.Timestamp(), Timestamp::Unset());
  EXPECT_TRUE(ToOldPacket(empty).IsEmpty());
}

TEST(Api2PacketTest, MovingToOldPacketTakesTheHolderAndKeepsTheTimestamp) {
  Packet<std::string> typed = MakePacket<std::string>("abc").At(Timestamp(3));
  // The address is taken through the copying conversion, so `typed` stays intact for the move
  // below.
  const void* holder = GetHolder(ToOldPacket(typed));

  orvanta::Packet old = ToOldPacket(std::move(typed));
  EXPECT_EQ(GetHolder(old), holder);
  EXPECT_EQ(old.Get<std::string>(), "abc");
  EXPECT_EQ(old.Timestamp(), Timestamp(3));
  EXPECT_TRUE(typed.IsEmpty());  // NOLINT(bugprone-use-after-move)
  // The moving ToOldPacket takes only the payload, so the source keeps timestamp 3.
  EXPECT_EQ(typed.Timestamp(), Timestamp(3));
}

TEST(Api2PacketTest, TypedPacketReadsAndRestamps) {
  // The arguments go to std::string's constructor: a count of 3 and 'x' give "xxx".
  Packet<std::string> packet = MakePacket<std::string>(3, 'x');
  EXPECT_EQ(packet.Timestamp(), Timestamp::Unset());
  EXPECT_EQ(packet.Get(), "xxx");
  EXPECT_EQ(*packet, "xxx");
  EXPECT_EQ(packet->size(), 3u);
  // GetOr returns the payload when there is one; only an empty packet turns the fallback into a
  // std::string.
  EXPECT_EQ(packet.GetOr("fallback"), "xxx");
  EXPECT_EQ(Packet<std::string>().GetOr("fallback"), "fallback");

  Packet<std::string> copy = packet.At(Timestamp(5));
  EXPECT_EQ(copy.Timestamp(), Timestamp(5));
  EXPECT_EQ(packet.Timestamp(), Timestamp::Unset());
  // At on an lvalue copies the shared pointer: both packets see one string, and only the copy
  // carries timestamp 5.
  EXPECT_EQ(&copy.Get(), &packet.Get());

  Packet<std::string> moved = std::move(packet).At(Timestamp(6));
  EXPECT_EQ(moved.Timestamp(), Timestamp(6));
  EXPECT_EQ(&moved.Get(), &copy.Get());
  // The rvalue At moves the payload out, leaving `packet` empty.
  EXPECT_TRUE(packet.IsEmpty());  // NOLINT(bugprone-use-after-move)

  // Untyped views keep the payload.
  Packet<AnyType> any = moved;
  EXPECT_TRUE(any.Has<std::string>());
  EXPECT_FALSE(any.Has<int>());
  EXPECT_EQ(any.As<std::string>().Get(), "xxx");
}

TEST(Api2PacketTest, ConsumeTakesThePayloadOnlyFromTheSoleOwner) {
  Packet<std::string> packet = MakePacket<std::string>("data").At(Timestamp(4));
  // `copy` shares the holder, so `packet` is not its sole owner and the first Consume fails,
  // leaving the payload in place.
  Packet<std::string> copy = packet;

  absl::StatusOr<std::unique_ptr<std::string>> shared = packet.Consume();
  EXPECT_EQ(shared.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(shared.status().message(),
            "Packet isn't the sole owner of the holder.");
  EXPECT_EQ(packet.Get(), "data");
  EXPECT_EQ(&packet.Get(), &copy.Get());

  // Resetting `copy` drops the second owner; Consume then takes the string and leaves `packet`
  // empty, still at timestamp 4.
  copy = Packet<std::string>();
  absl::StatusOr<std::unique_ptr<std::string>> taken = packet.Consume();
  ASSERT_TRUE(taken.ok()) << taken.status();
  EXPECT_EQ(**taken, "data");
  EXPECT_TRUE(packet.IsEmpty());
  EXPECT_EQ(packet.Timestamp(), Timestamp(4));

  // A packet that is not what its type says is refused and kept.
  Packet<float> wrong = FromOldPacket(orvanta::MakePacket<int>(1)).As<float>();
  absl::StatusOr<std::unique_ptr<float>> refused = wrong.Consume();
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(refused.status().message(), HasSubstr("The Packet stores"));
  EXPECT_FALSE(wrong.IsEmpty());

  // An empty packet skips the foreign-owner check and gets kInternal from the untyped Consume.
  EXPECT_EQ(Packet<int>().Consume().status().code(),
            absl::StatusCode::kInternal);
}

TEST(Api2PacketTest, OneOfPacketTellsAndVisitsItsAlternative) {
  using IntOrString = Packet<OneOf<int, std::string>>;
  // Visit calls the lambda that takes the held alternative; both lambdas return std::string.
  auto describe = [](const IntOrString& packet) {
    return packet.Visit(
        [](int value) { return "int " + std::to_string(value); },
        [](const std::string& value) { return "string " + value; });
  };

  // A Packet<int> converts to this OneOf packet because int is one of its alternatives.
  IntOrString number = MakePacket<int>(4);
  EXPECT_TRUE(number.Has<int>());
  EXPECT_FALSE(number.Has<std::string>());
  EXPECT_EQ(number.Get<int>(), 4);
  EXPECT_EQ(describe(number), "int 4");
  EXPECT_EQ(describe(MakePacket<std::string>("four")), "string four");
  EXPECT_EQ(describe(number.At(Timestamp(2))), "int 4");
}

TEST(Api2PacketDeathTest, TypedGetOfAnEmptyOrMistypedPacketIsFatal) {
  // An empty packet fails CHECK(payload_), so the death message names that expression.
  EXPECT_DEATH(Packet<int>().Get(), "payload_");
  Packet<float> wrong = FromOldPacket(orvanta::MakePacket<int>(1)).As<float>();
  EXPECT_DEATH(wrong.Get(), "typed_payload.*The Packet stores \"int\"");
  auto neither =
      FromOldPacket(orvanta::MakePacket<int>(1)).As<OneOf<float, double>>();
  // float is tested and does not match; double, the last alternative, is read without a test, so
  // its Get hits the type CHECK.
  EXPECT_DEATH(neither.Visit([](float) { return 0; }, [](double) { return 1; }),
               "typed_payload");
}

}  // namespace
}  // namespace api2
}  // namespace orvanta
