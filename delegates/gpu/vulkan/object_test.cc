/*
 * Tests for two helpers. MaybeConvertToFloat16 rewrites a FLOAT32 object's bytes as half-precision
 * values and retypes it. MakeReadonlyObject wraps floats as a read-only FLOAT32 object padded to
 * whole groups of four. Each test builds an Object by hand or with FloatData, calls a helper, and
 * checks the returned flag, type, size and raw bytes.
 */
#include "delegates/gpu/vulkan/object.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <variant>
#include <vector>

#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Packs `values` as raw native-endian bytes, so six floats give 24 bytes.
Object FloatData(const std::vector<float>& values) {
  Object object;
  object.data_type = DataType::FLOAT32;
  ObjectData data(values.size() * sizeof(float));
  std::memcpy(data.data(), values.data(), data.size());
  object.object = std::move(data);
  return object;
}

// Reads the bytes back as 16-bit words, one per half; std::get throws unless the object holds
// ObjectData.
std::vector<uint16_t> Halves(const Object& object) {
  const ObjectData& data = std::get<ObjectData>(object.object);
  std::vector<uint16_t> halves(data.size() / 2);
  std::memcpy(halves.data(), data.data(), data.size());
  return halves;
}

TEST(MaybeConvertToFloat16Test, NarrowsFloatDataInPlace) {
  Object object =
      FloatData({1.0f, -2.0f, 65520.0f, std::numeric_limits<float>::quiet_NaN(),
                 1.0e-8f, 0.5f});
  // Six 4-byte floats become six 2-byte halves, so 24 bytes shrink to 12; the inputs include NaN
  // and values near both ends of the half range, and the expected words pair with them one to one.
  ASSERT_TRUE(MaybeConvertToFloat16(&object));
  EXPECT_EQ(object.data_type, DataType::FLOAT16);
  EXPECT_EQ(std::get<ObjectData>(object.object).size(), 12u);
  EXPECT_EQ(Halves(object), (std::vector<uint16_t>{0x3C00, 0xC000, 0x7C00,
                                                   0x7E00, 0x0000, 0x3800}));
}

TEST(MaybeConvertToFloat16Test, DataSizeDecides) {
  Object eight(FloatData({1.0f, 2.0f}));
  ASSERT_TRUE(MaybeConvertToFloat16(&eight));
  EXPECT_EQ(std::get<ObjectData>(eight.object).size(), 4u);

  Object ten;
  ten.data_type = DataType::FLOAT32;
  ten.object = ObjectData(10, 0x11);
  // Ten bytes are not whole floats, so the call fails and leaves the type and bytes as they were.
  EXPECT_FALSE(MaybeConvertToFloat16(&ten));
  EXPECT_EQ(ten.data_type, DataType::FLOAT32);
  EXPECT_EQ(std::get<ObjectData>(ten.object), ObjectData(10, 0x11));

  Object empty;
  empty.data_type = DataType::FLOAT32;
  // With no data set, the call still succeeds and only the type changes.
  EXPECT_TRUE(MaybeConvertToFloat16(&empty));
  EXPECT_EQ(empty.data_type, DataType::FLOAT16);
}

TEST(MaybeConvertToFloat16Test, ReferenceOnlyChangesType) {
  Object object;
  object.data_type = DataType::FLOAT32;
  object.object = ObjectRef(42);
  // A reference has no bytes to narrow yet counts as converted; the id 42 is kept.
  ASSERT_TRUE(MaybeConvertToFloat16(&object));
  EXPECT_EQ(object.data_type, DataType::FLOAT16);
  EXPECT_EQ(std::get<ObjectRef>(object.object), 42u);
}

TEST(MaybeConvertToFloat16Test, OtherTypesStay) {
  // Only FLOAT32 converts: every other type, FLOAT16 included, returns false unchanged, and so
  // does a non-FLOAT32 reference.
  for (DataType type : {DataType::INT32, DataType::FLOAT16, DataType::UINT8}) {
    Object object = FloatData({1.0f, 2.0f});
    object.data_type = type;
    const ObjectData before = std::get<ObjectData>(object.object);
    EXPECT_FALSE(MaybeConvertToFloat16(&object));
    EXPECT_EQ(object.data_type, type);
    EXPECT_EQ(std::get<ObjectData>(object.object), before);
  }
  Object reference;
  reference.data_type = DataType::INT32;
  reference.object = ObjectRef(3);
  EXPECT_FALSE(MaybeConvertToFloat16(&reference));
  EXPECT_EQ(reference.data_type, DataType::INT32);
}

TEST(MakeReadonlyObjectTest, PadsToWholeVec4s) {
  struct Row {
    size_t floats;
    size_t size;
    size_t bytes;
  };
  // Each row gives floats in, the size in vec4s and the byte count; five floats round up to two
  // vec4s, or 32 bytes with the last three zero, and zero floats give no data.
  for (const Row& row : {Row{5, 2, 32}, Row{8, 2, 32}, Row{0, 0, 0},
                         Row{1, 1, 16}}) {
    SCOPED_TRACE(row.floats);
    std::vector<float> values(row.floats);
    for (size_t i = 0; i < values.size(); ++i) values[i] = i + 1.0f;
    const Object object = MakeReadonlyObject(values);
    EXPECT_EQ(object.access, AccessType::READ);
    EXPECT_EQ(object.data_type, DataType::FLOAT32);
    EXPECT_EQ(object.object_type, ObjectType::UNKNOWN);
    EXPECT_EQ(std::get<size_t>(object.size), row.size);
    const ObjectData& data = std::get<ObjectData>(object.object);
    ASSERT_EQ(data.size(), row.bytes);
    std::vector<float> back(row.bytes / 4);
    // Skipped when empty, since data() may then be null, which memcpy must not get even for zero
    // bytes.
    if (!data.empty()) std::memcpy(back.data(), data.data(), data.size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i], i < row.floats ? i + 1.0f : 0.0f) << i;
    }
  }
  // The Vec3 overload keeps the given size but still pads: six floats become eight, 32 bytes.
  const Object sized =
      MakeReadonlyObject(Vec3<uint32_t>(2, 1, 1), std::vector<float>(6, 1));
  EXPECT_EQ(std::get<Vec3<uint32_t>>(sized.size), Vec3<uint32_t>(2, 1, 1));
  EXPECT_EQ(std::get<ObjectData>(sized.object).size(), 32u);
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
