/*
 * Checks the wire behaviour of the Rect and NormalizedRect messages. It covers required fields and
 * partial serialisation and parsing, and whether an explicitly set zero rotation is written.
 */
#include <string>

#include "framework/formats/rect.pb.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

TEST(RectTest, RequiredFieldsAndWireForm) {
  Rect rect;
  rect.set_x_center(1);
  rect.set_y_center(2);
  rect.set_width(4);
  // Height is still missing, so the message is not initialised.
  EXPECT_FALSE(rect.IsInitialized());
  // Partial messages still serialise their present fields.
  EXPECT_EQ(rect.SerializePartialAsString(), std::string("\x08\x01\x10\x02\x20\x04", 6));
  rect.set_height(3);
  EXPECT_TRUE(rect.IsInitialized());
  EXPECT_EQ(rect.rotation(), 0.0f);
  // Rotation reads as 0 by default, yet the field is not present.
  EXPECT_FALSE(rect.has_rotation());

  Rect parsed;
  // Full parsing rejects input lacking required fields, while partial parsing accepts it.
  EXPECT_FALSE(parsed.ParseFromString(std::string("\x08\x01", 2)));
  EXPECT_TRUE(parsed.ParsePartialFromString(std::string("\x08\x01", 2)));
}

TEST(RectTest, NormalizedRectUsesFixedFloatsAndExplicitRotation) {
  NormalizedRect rect;
  rect.set_x_center(0.5f);
  rect.set_y_center(0.5f);
  rect.set_height(1.0f);
  rect.set_width(1.0f);
  const std::string without = rect.SerializeAsString();
  EXPECT_EQ(without.size(), 20u);  // 4 fixed32 fields, 5 bytes each
  EXPECT_EQ(without[10], '\x1d');  // height is field 3
  rect.set_rotation(0.0f);
  const std::string with = rect.SerializeAsString();
  // Once set, even a zero rotation is present and adds one more 5-byte fixed field.
  ASSERT_EQ(with.size(), 25u);
  EXPECT_EQ(with[20], '\x2d');
}

}  // namespace
}  // namespace orvanta
