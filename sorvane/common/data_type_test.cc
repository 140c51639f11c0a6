/*
 * Checks the DataType mappings through the public functions using case lists, with one
 * SCOPED_TRACE per case so a failure names the value or the expected text. The tests cover every
 * enumerator or a spread of types and widths, plus values past the enumeration, given through
 * kBeyond or as plain integers. The last test checks which precisions DeduceDataTypeFromPrecision
 * maps to FLOAT32.
 */
#include "sorvane/common/data_type.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/common/precision.h"

namespace sorvane {
namespace {

// The first value past UINT1; it must stay out of range, so it has to move if an enumerator is
// added.
constexpr DataType kBeyond = static_cast<DataType>(21);

TEST(DataTypeTest, NamesAndSizes) {
  struct Case {
    int value;
    const char* name;
    size_t size;
  };
  // Besides each enumerator, 21, -1 and 1000 test both sides of the range check: each must give
  // "undefined" and size 0.
  const std::vector<Case> cases = {
      {0, "unknown", 0},    {1, "float16", 2},    {2, "float32", 4},
      {3, "float64", 8},    {4, "uint8", 1},      {5, "int8", 1},
      {6, "uint16", 2},     {7, "int16", 2},      {8, "uint32", 4},
      {9, "int32", 4},      {10, "uint64", 8},    {11, "int64", 8},
      {12, "bool", 1},      {13, "int4", 1},      {14, "uint4", 1},
      {15, "int3", 1},      {16, "uint3", 1},     {17, "int2", 1},
      {18, "uint2", 1},     {19, "int1", 1},      {20, "uint1", 1},
      {21, "undefined", 0}, {-1, "undefined", 0}, {1000, "undefined", 0},
  };
  for (const Case& c : cases) {
    // Traced by the numeric value, since several cases share the name "undefined".
    SCOPED_TRACE(c.value);
    const DataType type = static_cast<DataType>(c.value);
    EXPECT_EQ(ToString(type), c.name);
    EXPECT_EQ(SizeOf(type), c.size);
  }
}

TEST(DataTypeTest, KernelLanguageNames) {
  struct Case {
    DataType type;
    int width;
    const char* name;
  };
  // Each expectation is checked against all three kernel-language functions, which must agree;
  // UNKNOWN and sub-byte types expect "unknown", while kBeyond expects "undefined".
  const std::vector<Case> cases = {
      {DataType::FLOAT32, 4, "float4"},  {DataType::FLOAT16, 1, "half"},
      {DataType::FLOAT16, 4, "half4"},   {DataType::FLOAT64, 2, "double2"},
      {DataType::UINT8, 4, "uchar4"},    {DataType::INT8, 1, "char"},
      {DataType::UINT16, 2, "ushort2"},  {DataType::INT16, 3, "short3"},
      {DataType::UINT32, 1, "uint"},     {DataType::INT32, 1, "int"},
      {DataType::INT32, 2, "int2"},      {DataType::UINT64, 8, "ulong8"},
      {DataType::INT64, 16, "long16"},   {DataType::BOOL, 4, "bool4"},
      {DataType::UNKNOWN, 4, "unknown"}, {DataType::INT4, 1, "unknown"},
      {DataType::UINT1, 4, "unknown"},   {kBeyond, 4, "undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToCLDataType(c.type, c.width), c.name);
    EXPECT_EQ(ToMetalDataType(c.type, c.width), c.name);
    EXPECT_EQ(ToUclDataType(c.type, c.width), c.name);
  }
}

TEST(DataTypeTest, GlslNames) {
  struct Case {
    DataType type;
    int width;
    bool precision;
    bool explicit_fp16;
    const char* name;
  };
  // explicit_fp16 changes only FLOAT16, so FLOAT32 still gives "highp float". Without it, float16
  // reads as "float", and types with an empty qualifier stay bare even with precision set.
  const std::vector<Case> cases = {
      {DataType::FLOAT32, 3, true, false, "highp vec3"},
      {DataType::FLOAT32, 4, false, false, "vec4"},
      {DataType::FLOAT32, 1, true, true, "highp float"},
      {DataType::FLOAT16, 4, true, true, "f16vec4"},
      {DataType::FLOAT16, 1, true, true, "float16_t"},
      {DataType::FLOAT16, 1, true, false, "mediump float"},
      {DataType::FLOAT16, 2, false, false, "vec2"},
      {DataType::UINT8, 1, true, false, "lowp uint"},
      {DataType::INT8, 4, true, false, "lowp ivec4"},
      {DataType::UINT16, 2, true, false, "mediump uvec2"},
      {DataType::INT16, 1, true, false, "mediump int"},
      {DataType::UINT32, 3, true, false, "highp uvec3"},
      {DataType::INT32, 2, false, false, "ivec2"},
      {DataType::FLOAT64, 2, true, false, "dvec2"},
      {DataType::UINT64, 1, true, false, "uint"},
      {DataType::INT64, 4, true, false, "ivec4"},
      {DataType::BOOL, 4, true, false, "bvec4"},
      {DataType::BOOL, 1, true, false, "bool"},
      {DataType::UNKNOWN, 4, true, false, "unknown"},
      {DataType::INT2, 1, true, false, "unknown"},
      {kBeyond, 4, true, false, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        ToGlslShaderDataType(c.type, c.width, c.precision, c.explicit_fp16),
        c.name);
  }
}

TEST(DataTypeTest, WgslNames) {
  struct Case {
    DataType type;
    int width;
    bool f16;
    const char* name;
  };
  // The FLOAT16 rows cover both f16 settings, and the 8- and 16-bit types expect 32-bit WGSL
  // names. INT64 at widths 1 and 4 both expect "no_type", so the missing name must be caught
  // before any width is added.
  const std::vector<Case> cases = {
      {DataType::FLOAT16, 4, false, "vec4<f32>"},
      {DataType::FLOAT16, 4, true, "vec4<f16>"},
      {DataType::FLOAT16, 1, true, "f16"},
      {DataType::FLOAT32, 1, false, "f32"},
      {DataType::UINT8, 2, false, "vec2<u32>"},
      {DataType::INT16, 1, false, "i32"},
      {DataType::UINT32, 3, false, "vec3<u32>"},
      {DataType::INT32, 1, false, "i32"},
      {DataType::BOOL, 4, false, "vec4<bool>"},
      {DataType::INT64, 1, false, "no_type"},
      {DataType::INT64, 4, false, "no_type"},
      {DataType::FLOAT64, 1, false, "no_type"},
      {DataType::UNKNOWN, 1, false, "no_type"},
      {DataType::UINT4, 2, false, "no_type"},
      {kBeyond, 1, false, "no_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToWebGpuType(c.type, c.width, c.f16), c.name);
  }
}

TEST(DataTypeTest, MetalTextureTypes) {
  // Expected types for values 0 through 12, in order; the loop expects UNKNOWN for every later
  // value, covering the sub-byte types and 21.
  const std::vector<DataType> expected = {
      DataType::UNKNOWN, DataType::FLOAT16, DataType::FLOAT32,
      DataType::UNKNOWN, DataType::UINT16,  DataType::INT16,
      DataType::UINT16,  DataType::INT16,   DataType::UINT32,
      DataType::INT32,   DataType::UNKNOWN, DataType::UNKNOWN,
      DataType::UINT16,
  };
  // Goes one past the last enumerator on purpose so the range check in the lookup is exercised.
  for (int v = 0; v <= 21; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(ToMetalTextureType(static_cast<DataType>(v)),
              v < static_cast<int>(expected.size()) ? expected[v]
                                                    : DataType::UNKNOWN);
  }
}

TEST(PrecisionTest, DeducesFloat32OnlyForF32) {
  EXPECT_EQ(DeduceDataTypeFromPrecision(CalculationsPrecision::F32),
            DataType::FLOAT32);
  EXPECT_EQ(DeduceDataTypeFromPrecision(CalculationsPrecision::F32_F16),
            DataType::FLOAT16);
  EXPECT_EQ(DeduceDataTypeFromPrecision(CalculationsPrecision::F16),
            DataType::FLOAT16);
  // A value cast from 7 also expects FLOAT16, matching the test name: FLOAT32 only for F32.
  EXPECT_EQ(DeduceDataTypeFromPrecision(static_cast<CalculationsPrecision>(7)),
            DataType::FLOAT16);
}

}  // namespace
}  // namespace sorvane
