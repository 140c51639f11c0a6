/*
 * Checks ObjectAccessor on block insides, handed over without their delimiters as TextPreprocessor
 * passes them. Each test builds a fresh VariableAccessor and ObjectAccessor and registers objects
 * with AddObject. It then compares exact strings from Rewrite, GetObjectDeclarations,
 * GetFunctionsDeclarations or GetObjects, and reads back the size parameters the accessor
 * registered. The tables pin down which index counts are allowed, the float16 conversions, the
 * declaration forms by type, access and flags, and the name order of objects.
 */
#include "delegates/gpu/vulkan/compiler/object_accessor.h"

#include <string>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets the five fields these tests vary and leaves the rest of Object default-constructed; without
// the optional arguments the object is read-only at binding 0.
Object AccessorObject(ObjectType type, DataType data_type, ObjectSize size,
                      AccessType access = AccessType::READ,
                      uint32_t binding = 0) {
  Object object;
  object.object_type = type;
  object.data_type = data_type;
  object.size = size;
  object.access = access;
  object.binding = binding;
  return object;
}

// Parameter names and values the object pass registered.
std::vector<std::string> Registered(const VariableAccessor& variables) {
  // Formats each parameter as "name=value" in the order GetUniformParameters returns them.
  // std::get throws std::bad_variant_access when a value is not an int32_t, so any other kind of
  // parameter makes the test fail loudly.
  std::vector<std::string> registered;
  for (const Variable& variable : variables.GetUniformParameters()) {
    registered.push_back(
        absl::StrCat(variable.name, "=", std::get<int32_t>(variable.value)));
  }
  return registered;
}

// A buffer takes either one flat index or exactly as many indices as its size has dimensions; any
// other count fails with a marker. For a volume of (5, 6, 7), element (1, 2, 3) lands at 1 + 5 *
// (2 + 6 * 3) = 101, with the width and height coming from the registered obj_w = 5 and obj_h = 6.
TEST(ObjectAccessorTest, AddressesBuffersBySizeAndIndexCount) {
  struct Case {
    ObjectSize size;
    DataType data_type;
    const char* block;
    RewriteResult result;
    const char* output;
    // The expected result of Registered: empty wherever the rewrite used no multi-index address.
    std::vector<std::string> size_parameters;
  };
  // A plain size_t is a one-dimensional size; Vec2 and Vec3 give planes and volumes.
  const ObjectSize linear = size_t{64};
  const ObjectSize plane = Vec2<uint32_t>(5, 6);
  const ObjectSize volume = Vec3<uint32_t>(5, 6, 7);
  const DataType f32 = DataType::FLOAT32;
  const DataType f16 = DataType::FLOAT16;
  // A failed case still appends its marker to the output, while an unrecognized one appends
  // nothing. The write padded with spaces shows that the location and the value are stripped
  // before use, so the value keeps only its inner spaces.
  for (const Case& c : std::vector<Case>{
           {linear,
            f32,
            "obj[i]",
            RewriteResult::kRewritten,
            "obj.data[i]",
            {}},
           {linear,
            f32,
            "obj[i, j]",
            RewriteResult::kFailed,
            "WRONG_NUMBER_OF_INDICES",
            {}},
           {linear,
            f32,
            "obj[i,j,k] = v",
            RewriteResult::kFailed,
            "WRONG_NUMBER_OF_INDICES",
            {}},
           {plane, f32, "obj[i]", RewriteResult::kRewritten, "obj.data[i]", {}},
           {plane,
            f32,
            "obj[x,y]",
            RewriteResult::kRewritten,
            "obj.data[x + $obj_w$ * (y)]",
            {"obj_w=5"}},
           {plane,
            f32,
            "obj[x,y,z]",
            RewriteResult::kFailed,
            "WRONG_NUMBER_OF_INDICES",
            {}},
           {volume,
            f32,
            "obj[i]",
            RewriteResult::kRewritten,
            "obj.data[i]",
            {}},
           {volume,
            f32,
            "obj[x,y]",
            RewriteResult::kFailed,
            "WRONG_NUMBER_OF_INDICES",
            {}},
           {volume,
            f32,
            "obj[x,y,z]",
            RewriteResult::kRewritten,
            "obj.data[x + $obj_w$ * (y + $obj_h$ * (z))]",
            {"obj_h=6", "obj_w=5"}},
           {volume,
            f32,
            " obj[x,y,z]  =  v * 2.0 ",
            RewriteResult::kRewritten,
            "obj.data[x + $obj_w$ * (y + $obj_h$ * (z))] = v * 2.0",
            {"obj_h=6", "obj_w=5"}},
           {linear,
            f16,
            "obj[i]",
            RewriteResult::kRewritten,
            "Vec4FromHalf(obj.data[i])",
            {}},
           {plane,
            f16,
            "obj[x,y] = v",
            RewriteResult::kRewritten,
            "obj.data[x + $obj_w$ * (y)] = Vec4ToHalf(v)",
            {"obj_w=5"}},
           // Not this pass's: left for the parameter pass.
           {linear, f32, "stride", RewriteResult::kUnrecognized, "", {}},
           {linear, f32, "other[i]", RewriteResult::kUnrecognized, "", {}},
           {linear, f32, " = ", RewriteResult::kUnrecognized, "", {}},
       }) {
    SCOPED_TRACE(c.block);
    // A fresh pair for each case, so Registered sees only the sizes that this one rewrite
    // registered.
    VariableAccessor variables(/*inline_parameters=*/false,
                               /*push_constant_parameters=*/false);
    ObjectAccessor accessor(/*mali_gpu=*/false, /*sampler_textures=*/false,
                            &variables);
    // Read access and binding 0 by default; only the size and the data type change between cases.
    ASSERT_TRUE(accessor.AddObject(
        "obj", AccessorObject(ObjectType::BUFFER, c.data_type, c.size)));
    std::string output;
    // Rewrite only appends, so starting from an empty string leaves output holding exactly what
    // this block produced.
    EXPECT_EQ(accessor.Rewrite(c.block, &output), c.result);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(Registered(variables), c.size_parameters);
  }
}

// Three accesses that each need both sizes still leave one parameter per name. With push constants
// requested, the sizes are still returned by GetUniformParameters, as the expectation shows.
TEST(ObjectAccessorTest, RegistersSizeParametersOnce) {
  VariableAccessor variables(/*inline_parameters=*/false,
                             /*push_constant_parameters=*/true);
  ObjectAccessor accessor(false, false, &variables);
  ASSERT_TRUE(accessor.AddObject(
      "t", AccessorObject(ObjectType::BUFFER, DataType::FLOAT32,
                          Vec3<uint32_t>(2, 3, 4))));
  std::string output;
  // The three rewrites append to the same string; only the registrations are checked afterwards.
  for (const char* block : {"t[a, b, c]", "t[a, b, c] = v", "t[0, 0, 0]"}) {
    EXPECT_EQ(accessor.Rewrite(block, &output), RewriteResult::kRewritten);
  }
  // The size (2, 3, 4) gives t_w = 2 and t_h = 3; the depth 4 never enters the address, so it is
  // not registered.
  EXPECT_THAT(Registered(variables), ElementsAre("t_h=3", "t_w=2"));
}

// ParseElement keeps each index as written, so " gid.y" and " gid.z" carry their leading space
// into both forms. The buffer formula writes "( " before an index and the image form joins with ",
// ", which gives the doubled spaces. For the buffer, gid (1, 2, 1) in the (8, 8, 2) volume reads
// element 1 + 8 * (2 + 8 * 1) = 81.
TEST(ObjectAccessorTest, WorkedExamplesKeepTheIndicesSpaces) {
  const char* block = "input_data_0[gid.x, gid.y, gid.z]";
  for (const auto& [type, expected] :
       std::vector<std::pair<ObjectType, std::string>>{
           {ObjectType::BUFFER,
            "input_data_0.data[gid.x + $input_data_0_w$ * ( gid.y + "
            "$input_data_0_h$ * ( gid.z))]"},
           {ObjectType::TEXTURE,
            "imageLoad(input_data_0, ivec3(gid.x,  gid.y,  gid.z))"},
       }) {
    VariableAccessor variables(false, false);
    ObjectAccessor accessor(false, false, &variables);
    ASSERT_TRUE(accessor.AddObject(
        "input_data_0",
        AccessorObject(type, DataType::FLOAT32, Vec3<uint32_t>(8, 8, 2))));
    std::string output;
    ASSERT_EQ(accessor.Rewrite(block, &output), RewriteResult::kRewritten);
    EXPECT_EQ(output, expected);
  }
}

// Textures need exactly as many indices as their size has dimensions; there is no flat single
// index as buffers allow. A one-dimensional size becomes a row of a 2D image, with index i going
// to ivec2(i, 0), and a volume goes to an ivec3 into a 2D array. With sampler_textures a read-only
// texture is read with texelFetch at level 0, and writes use imageStore with or without samplers.
TEST(ObjectAccessorTest, AddressesTextures) {
  struct Case {
    ObjectSize size;
    AccessType access;
    bool sampler_textures;
    const char* block;
    RewriteResult result;
    const char* output;
  };
  const ObjectSize linear = size_t{64};
  const ObjectSize plane = Vec2<uint32_t>(5, 6);
  const ObjectSize volume = Vec3<uint32_t>(5, 6, 7);
  const AccessType read = AccessType::READ;
  const AccessType write = AccessType::WRITE;
  const AccessType read_write = AccessType::READ_WRITE;
  for (const Case& c : std::vector<Case>{
           {linear, read, false, "t[i]", RewriteResult::kRewritten,
            "imageLoad(t, ivec2(i, 0))"},
           {linear, read, true, "t[i]", RewriteResult::kRewritten,
            "texelFetch(t, ivec2(i, 0), 0)"},
           {linear, write, true, "t[i] = v", RewriteResult::kRewritten,
            "imageStore(t, ivec2(i, 0), v)"},
           {plane, read, false, "t[x,y]", RewriteResult::kRewritten,
            "imageLoad(t, ivec2(x, y))"},
           {plane, read, true, "t[x,y]", RewriteResult::kRewritten,
            "texelFetch(t, ivec2(x, y), 0)"},
           {plane, write, false, "t[x,y] = v", RewriteResult::kRewritten,
            "imageStore(t, ivec2(x, y), v)"},
           {volume, read, true, "t[x,y,z]", RewriteResult::kRewritten,
            "texelFetch(t, ivec3(x, y, z), 0)"},
           {volume, write, false, "t[x,y,z] = v", RewriteResult::kRewritten,
            "imageStore(t, ivec3(x, y, z), v)"},
           // Declared as an image, so read as one, samplers or not.
           {volume, read_write, true, "t[x,y,z]", RewriteResult::kRewritten,
            "imageLoad(t, ivec3(x, y, z))"},
           {linear, read, false, "t[i, j]", RewriteResult::kFailed,
            "WRONG_NUMBER_OF_INDICES"},
           {plane, read, false, "t[i]", RewriteResult::kFailed,
            "WRONG_NUMBER_OF_INDICES"},
           {volume, write, false, "t[x,y] = v", RewriteResult::kFailed,
            "WRONG_NUMBER_OF_INDICES"},
       }) {
    SCOPED_TRACE(c.block);
    VariableAccessor variables(false, false);
    ObjectAccessor accessor(false, c.sampler_textures, &variables);
    // float16 textures convert in hardware: no macro.
    ASSERT_TRUE(accessor.AddObject(
        "t", AccessorObject(ObjectType::TEXTURE, DataType::FLOAT16, c.size,
                            c.access)));
    std::string output;
    EXPECT_EQ(accessor.Rewrite(c.block, &output), c.result);
    EXPECT_EQ(output, c.output);
    // Textures are addressed by coordinates, so no size parameters are ever registered for them
    // here.
    EXPECT_THAT(variables.GetUniformParameters(), IsEmpty());
  }
}

// Buffers get a block named B plus the binding, qualified readonly, writeonly or restrict by
// access, and a Mali GPU drops readonly. The element type is vec4 for float32 and bool, uvec2 for
// float16, ivec4 for int32 and uvec4 for uint8. With sampler_textures a read-only texture becomes
// a sampler with a precision and no qualifier: 2D for one or two dimensions, 2DArray for three,
// highp for 32-bit and bool, mediump for 16-bit. Otherwise it is an image with a format layout
// whose readonly stays even on Mali. Types GLSL lacks get marker names.
TEST(ObjectAccessorTest, DeclaresByTypeAccessAndGpu) {
  struct Case {
    Object object;
    bool sampler_textures;
    bool mali_gpu;
    const char* declaration;
  };
  const ObjectType buffer = ObjectType::BUFFER;
  const ObjectType texture = ObjectType::TEXTURE;
  const ObjectSize linear = size_t{4};
  const ObjectSize plane = Vec2<uint32_t>(2, 2);
  const ObjectSize volume = Vec3<uint32_t>(2, 2, 2);
  const AccessType read = AccessType::READ;
  const AccessType write = AccessType::WRITE;
  const AccessType read_write = AccessType::READ_WRITE;
  for (const Case& c : std::vector<Case>{
           {AccessorObject(buffer, DataType::FLOAT32, linear, read, 3), false,
            false,
            "layout(binding = 3) readonly buffer B3 { vec4 data[]; } o;\n"},
           {AccessorObject(buffer, DataType::FLOAT32, volume, read, 3), false,
            true, "layout(binding = 3) buffer B3 { vec4 data[]; } o;\n"},
           {AccessorObject(buffer, DataType::FLOAT16, plane, write, 0), false,
            true,
            "layout(binding = 0) writeonly buffer B0 { uvec2 data[]; } o;\n"},
           {AccessorObject(buffer, DataType::INT32, linear, read_write, 12),
            true, false,
            "layout(binding = 12) restrict buffer B12 { ivec4 data[]; } o;\n"},
           {AccessorObject(buffer, DataType::UINT8, linear, read, 1), false,
            false,
            "layout(binding = 1) readonly buffer B1 { uvec4 data[]; } o;\n"},
           {AccessorObject(buffer, DataType::BOOL, linear, read, 1), false,
            false,
            "layout(binding = 1) readonly buffer B1 { vec4 data[]; } o;\n"},
           {AccessorObject(buffer, DataType::INT64, linear, read, 1), false,
            false,
            "layout(binding = 1) readonly buffer B1 { "
            "i64vec4_not_available_in_glsl data[]; } o;\n"},
           {AccessorObject(buffer, DataType::UNKNOWN, linear, read, 1), false,
            false,
            "layout(binding = 1) readonly buffer B1 { unknown_buffer_type "
            "data[]; } o;\n"},
           {AccessorObject(texture, DataType::FLOAT32, plane, read, 2), true,
            false, "layout(binding = 2) uniform highp sampler2D o;\n"},
           {AccessorObject(texture, DataType::FLOAT16, volume, read, 2), true,
            true, "layout(binding = 2) uniform mediump sampler2DArray o;\n"},
           {AccessorObject(texture, DataType::INT16, linear, read, 2), true,
            false, "layout(binding = 2) uniform mediump isampler2D o;\n"},
           {AccessorObject(texture, DataType::UINT32, volume, read, 2), true,
            false, "layout(binding = 2) uniform highp usampler2DArray o;\n"},
           {AccessorObject(texture, DataType::BOOL, volume, read, 2), true,
            false, "layout(binding = 2) uniform highp sampler2DArray o;\n"},
           {AccessorObject(texture, DataType::FLOAT32, volume, read, 2), false,
            true,
            "layout(rgba32f, binding = 2) readonly uniform highp image2DArray "
            "o;\n"},
           {AccessorObject(texture, DataType::UINT16, plane, write, 2), true,
            false,
            "layout(rgba16ui, binding = 2) writeonly uniform mediump uimage2D "
            "o;\n"},
           {AccessorObject(texture, DataType::INT32, volume, read_write, 2),
            true, false,
            "layout(rgba32i, binding = 2) restrict uniform highp iimage2DArray "
            "o;\n"},
           {AccessorObject(texture, DataType::UINT8, plane, read, 2), false,
            false,
            "layout(unknown_image_layout, binding = 2) readonly uniform "
            "unknown_image_precision unknown_image_2d o;\n"},
           {AccessorObject(texture, DataType::INT64, volume, read, 2), true,
            false,
            "layout(binding = 2) uniform unknown_image_precision "
            "unknown_sampler2DArray o;\n"},
       }) {
    // Each case declares one object named "o", so the whole declaration text is that single line.
    SCOPED_TRACE(c.declaration);
    VariableAccessor variables(false, false);
    ObjectAccessor accessor(c.mali_gpu, c.sampler_textures, &variables);
    // Data types GLSL lacks are still accepted here; only their declarations carry the marker
    // names.
    ASSERT_TRUE(accessor.AddObject("o", c.object));
    EXPECT_EQ(accessor.GetObjectDeclarations(), c.declaration);
  }
}

// Bindings are handed out in insertion order 0 to 3, so the reversed result shows ordering by name
// and not by arrival. Byte order puts the upper-case "Zeta" (0x5A) before "alpha" (0x61).
TEST(ObjectAccessorTest, ObjectsComeInByteOrderOfNames) {
  VariableAccessor variables(false, false);
  ObjectAccessor accessor(false, false, &variables);
  uint32_t binding = 0;
  for (const char* name : {"output_data_0", "input_data_0", "alpha", "Zeta"}) {
    ASSERT_TRUE(accessor.AddObject(
        name, AccessorObject(ObjectType::BUFFER, DataType::FLOAT32, size_t{1},
                             AccessType::READ, binding++)));
  }
  EXPECT_EQ(accessor.GetObjectDeclarations(),
            "layout(binding = 3) readonly buffer B3 { vec4 data[]; } Zeta;\n"
            "layout(binding = 2) readonly buffer B2 { vec4 data[]; } alpha;\n"
            "layout(binding = 1) readonly buffer B1 { vec4 data[]; } "
            "input_data_0;\n"
            "layout(binding = 0) readonly buffer B0 { vec4 data[]; } "
            "output_data_0;\n");
  std::vector<uint32_t> bindings;
  // GetObjects follows the same name order as the declarations.
  for (const Object& object : accessor.GetObjects()) {
    bindings.push_back(object.binding);
  }
  EXPECT_THAT(bindings, ElementsAre(3, 2, 1, 0));
}

// A float16 texture and a float32 buffer need no macros; the first float16 buffer adds both. Each
// uvec2 component holds two halves, so Vec4FromHalf unpacks xy from .x and zw from .y, and
// Vec4ToHalf packs them back. The returned text ends without a newline.
TEST(ObjectAccessorTest, HalfMacrosOnlyForHalfBuffers) {
  VariableAccessor variables(false, false);
  ObjectAccessor accessor(false, true, &variables);
  ASSERT_TRUE(accessor.AddObject(
      "t", AccessorObject(ObjectType::TEXTURE, DataType::FLOAT16, size_t{1})));
  ASSERT_TRUE(accessor.AddObject(
      "b", AccessorObject(ObjectType::BUFFER, DataType::FLOAT32, size_t{1})));
  EXPECT_EQ(accessor.GetFunctionsDeclarations(), "");
  ASSERT_TRUE(accessor.AddObject(
      "h", AccessorObject(ObjectType::BUFFER, DataType::FLOAT16, size_t{1})));
  EXPECT_EQ(accessor.GetFunctionsDeclarations(),
            "#define Vec4FromHalf(v) vec4(unpackHalf2x16((v).x), "
            "unpackHalf2x16((v).y))\n"
            "#define Vec4ToHalf(v) uvec2(packHalf2x16((v).xy), "
            "packHalf2x16((v).zw))");
}

// A refused object leaves no trace. The UNKNOWN-type "u" is not registered, so its placeholder is
// unrecognized, and the second "o" does not replace the first, whose binding 1 remains.
TEST(ObjectAccessorTest, KeepsTheFirstOfANameAndNoUnknownKind) {
  VariableAccessor variables(false, false);
  ObjectAccessor accessor(false, false, &variables);
  EXPECT_FALSE(accessor.AddObject(
      "u", AccessorObject(ObjectType::UNKNOWN, DataType::FLOAT32, size_t{1})));
  ASSERT_TRUE(accessor.AddObject(
      "o", AccessorObject(ObjectType::BUFFER, DataType::FLOAT32, size_t{1},
                          AccessType::READ, 1)));
  EXPECT_FALSE(accessor.AddObject(
      "o", AccessorObject(ObjectType::TEXTURE, DataType::INT32, size_t{1},
                          AccessType::WRITE, 2)));
  ASSERT_EQ(accessor.GetObjects().size(), 1u);
  EXPECT_EQ(accessor.GetObjects()[0].binding, 1u);
  std::string output;
  EXPECT_EQ(accessor.Rewrite("u[0]", &output), RewriteResult::kUnrecognized);
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
