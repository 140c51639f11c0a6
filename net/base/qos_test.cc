/*
 * Checks that parsing keeps an enum number TrafficClass does not know: the field then reads as BE1
 * with has_value false, yet serializing yields the original bytes, while a known number parses
 * normally.
 */
#include "gtest/gtest.h"
#include "net/base/qos.pb.h"
#include "proto2/testing/wire_bytes.h"

namespace net_base::qos {
namespace {

using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::WireHex;

TEST(TrafficClassValueTest, UnknownClassReadsBe1AndIsKept) {
  EXPECT_TRUE(TrafficClass_IsValid(LLQ2));
  EXPECT_FALSE(TrafficClass_IsValid(11));

  TrafficClassValue value;
  ASSERT_TRUE(value.ParseFromString(Bytes("08 0b")));
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(value.value(), BE1);
  EXPECT_EQ(WireHex(value), "08 0b");

  ASSERT_TRUE(value.ParseFromString(Bytes("08 0a")));
  EXPECT_EQ(value.value(), LLQ2);
}

}  // namespace
}  // namespace net_base::qos
