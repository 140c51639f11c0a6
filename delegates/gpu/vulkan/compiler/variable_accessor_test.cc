/*
 * Tests VariableAccessor and FormatValue. The tests check the declaration text each value
 * alternative gets in inline, uniform and push-constant modes, and how placeholders with fields
 * and indices resolve or fail. They also check that declarations follow name order instead of
 * registration order, that shared variables and parameters share one name space, and that float
 * literals read back exactly.
 */
#include "delegates/gpu/vulkan/compiler/variable_accessor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::testing::ElementsAre;

// The blank line and the block header that GetUniformParameterDeclarations writes before the
// push-constant members.
constexpr char kBlockStart[] =
    "\nlayout(push_constant) uniform pushConstants {\n";

std::vector<std::string> Names(const std::vector<Variable>& variables) {
  std::vector<std::string> names;
  for (const Variable& variable : variables) names.push_back(variable.name);
  return names;
}

// Returns whatever Rewrite wrote, so failure markers can be compared as text. A result other than
// the expected one is reported but does not stop the test.
std::string Rewritten(VariableAccessor& accessor, absl::string_view block,
                      RewriteResult expected = RewriteResult::kRewritten) {
  std::string output;
  EXPECT_EQ(accessor.Rewrite(block, &output), expected) << block;
  return output;
}

// Each value is registered as "v" in three new accessors, one per mode, and the output is compared
// with the case's strings. Arrays appear only as const declarations when inlined; in the other two
// modes they get a "[n]" size.
TEST(VariableAccessorTest, DeclaresEveryAlternativeInEachMode) {
  struct Case {
    Variable::ValueType value;
    // The placeholder "$v$" when inlined, and the const array it needs.
    std::string inlined;
    std::string const_declaration;
    std::string uniform;
    std::string push_constant;
  };
  const std::string block = std::string(kBlockStart);
  for (const Case& c : std::vector<Case>{
           {int32_t{-3}, "-3", "", "uniform int v;\n",
            "layout(constant_id = 3) const int v = 0;\n"},
           {Vec2<int32_t>(1, -2), "ivec2(1,-2)", "", "uniform ivec2 v;\n",
            (block + "  ivec2 v;\n};\n")},
           {Vec4<int32_t>(1, 2, 3, -4), "ivec4(1,2,3,-4)", "",
            "uniform ivec4 v;\n", (block + "  ivec4 v;\n};\n")},
           {uint32_t{4000000000u}, "4000000000", "", "uniform uint v;\n",
            "layout(constant_id = 3) const uint v = 0;\n"},
           {Vec4<uint32_t>(1, 2, 3, 4), "uvec4(1,2,3,4)", "",
            "uniform uvec4 v;\n", (block + "  uvec4 v;\n};\n")},
           {0.5f, "0.5f", "", "uniform float v;\n",
            "layout(constant_id = 3) const float v = 0.0;\n"},
           {Vec2<float>(1.0f, -2.5f), "vec2(1.0f,-2.5f)", "",
            "uniform vec2 v;\n", (block + "  vec2 v;\n};\n")},
           {Vec4<float>(0.1f, 1e-10f, 1e9f, 100.0f),
            "vec4(0.1f,1e-10f,1e+09f,100.0f)", "", "uniform vec4 v;\n",
            (block + "  vec4 v;\n};\n")},
           // Arrays are never inlined in place: they become const arrays.
           {std::vector<Vec2<int32_t>>{{1, 2}, {-3, 4}}, "v",
            "const ivec2 v[] = ivec2[2](ivec2(1,2),ivec2(-3,4));\n",
            "uniform ivec2 v[2];\n", (block + "  ivec2 v[2];\n};\n")},
           {std::vector<Vec4<float>>{{1, 2, 3, 4}}, "v",
            "const vec4 v[] = vec4[1](vec4(1.0f,2.0f,3.0f,4.0f));\n",
            "uniform vec4 v[1];\n", (block + "  vec4 v[1];\n};\n")},
       }) {
    SCOPED_TRACE(c.inlined);
    VariableAccessor inlined(/*inline_parameters=*/true,
                             /*push_constant_parameters=*/true);
    // Inlined: the placeholder becomes the literal, and nothing is declared as a uniform or
    // returned as a parameter.
    ASSERT_TRUE(inlined.AddUniformParameter({"v", c.value}));
    EXPECT_EQ(Rewritten(inlined, "v"), c.inlined);
    EXPECT_EQ(inlined.GetConstDeclarations(), c.const_declaration);
    EXPECT_EQ(inlined.GetUniformParameterDeclarations(), "");
    EXPECT_TRUE(inlined.GetUniformParameters().empty());

    VariableAccessor uniforms(/*inline_parameters=*/false,
                              /*push_constant_parameters=*/false);
    // Uniform mode keeps the name and declares one uniform per parameter.
    ASSERT_TRUE(uniforms.AddUniformParameter({"v", c.value}));
    EXPECT_EQ(Rewritten(uniforms, "v"), "v");
    EXPECT_EQ(uniforms.GetUniformParameterDeclarations(), c.uniform);
    EXPECT_THAT(Names(uniforms.GetUniformParameters()), ElementsAre("v"));

    VariableAccessor push_constants(/*inline_parameters=*/false,
                                    /*push_constant_parameters=*/true);
    // Push-constant mode sends scalars to constant id 3 and everything else into the block.
    ASSERT_TRUE(push_constants.AddUniformParameter({"v", c.value}));
    EXPECT_EQ(push_constants.GetUniformParameterDeclarations(),
              c.push_constant);
  }
}

// One accessor per case holds a scalar int, a float pair, four ints and a one-element ivec2 array.
// Each placeholder is checked for both its result and the text written.
TEST(VariableAccessorTest, ResolvesFieldsAndIndices) {
  struct Case {
    const char* block;
    bool inline_parameters;
    RewriteResult result;
    const char* output;
  };
  for (const Case& c : std::vector<Case>{
           {"pair.y", true, RewriteResult::kRewritten, "-2.5f"},
           {"ints.w", true, RewriteResult::kRewritten, "-4"},
           {"pair.y", false, RewriteResult::kRewritten, "pair.y"},
           {"table[i + 1].y", true, RewriteResult::kRewritten,
            "table[i + 1].y"},
           // A component of an array without an index is written through.
           {"table.x", false, RewriteResult::kRewritten, "table.x"},
           {"", true, RewriteResult::kFailed, "INVALID_SYNTAX"},
           {"table[i", true, RewriteResult::kFailed, "INVALID_SYNTAX"},
           {"scalar[0]", true, RewriteResult::kFailed,
            "INVALID_ACCESS_BY_INDEX"},
           {"pair[0]", false, RewriteResult::kFailed,
            "INVALID_ACCESS_BY_INDEX"},
           {"scalar.x", true, RewriteResult::kFailed,
            "INVALID_ACCESS_BY_FIELD"},
           {"pair.z", true, RewriteResult::kFailed, "INVALID_ACCESS_BY_FIELD"},
           {"ints.xy", false, RewriteResult::kFailed,
            "INVALID_ACCESS_BY_FIELD"},
           {"table[0].w", false, RewriteResult::kFailed,
            "INVALID_ACCESS_BY_FIELD"},
           {"unknown", true, RewriteResult::kUnrecognized, ""},
       }) {
    // The case's block text names the failing case in the test log.
    SCOPED_TRACE(c.block);
    VariableAccessor accessor(c.inline_parameters,
                              /*push_constant_parameters=*/true);
    ASSERT_TRUE(accessor.AddUniformParameter({"scalar", int32_t{7}}));
    ASSERT_TRUE(accessor.AddUniformParameter({"pair", Vec2<float>(1, -2.5f)}));
    ASSERT_TRUE(
        accessor.AddUniformParameter({"ints", Vec4<int32_t>(1, 2, 3, -4)}));
    ASSERT_TRUE(accessor.AddUniformParameter(
        {"table", std::vector<Vec2<int32_t>>{{1, 2}}}));
    // "ints.w" inlined gives component 3 of (1,2,3,-4), which is "-4". "table[0].w" fails because
    // an ivec2 element has only two components.
    EXPECT_EQ(Rewritten(accessor, c.block, c.result), c.output);
  }
}

// Scalars are added in the order z, x, y and still get ids in name order: input_data_0_w is 3, and
// workload_x to workload_z are 4 to 6. The vec4 "scale" goes into the block.
TEST(VariableAccessorTest, PushConstantsFollowNameOrder) {
  VariableAccessor accessor(/*inline_parameters=*/false,
                            /*push_constant_parameters=*/true);
  for (const char* name : {"workload_z", "workload_x", "workload_y"}) {
    ASSERT_TRUE(accessor.AddUniformParameter({name, int32_t{4}}));
  }
  ASSERT_TRUE(accessor.AddUniformParameter({"scale", Vec4<float>()}));
  ASSERT_TRUE(accessor.AddUniformParameter({"input_data_0_w", int32_t{8}}));
  EXPECT_EQ(accessor.GetUniformParameterDeclarations(),
            "layout(constant_id = 3) const int input_data_0_w = 0;\n"
            "layout(constant_id = 4) const int workload_x = 0;\n"
            "layout(constant_id = 5) const int workload_y = 0;\n"
            "layout(constant_id = 6) const int workload_z = 0;\n"
            "\nlayout(push_constant) uniform pushConstants {\n"
            "  vec4 scale;\n"
            "};\n");
  // The parameter list mixes the block member "scale" into plain name order, so the pipeline
  // builder has to sort the entries by kind on its own side.
  EXPECT_THAT(Names(accessor.GetUniformParameters()),
              ElementsAre("input_data_0_w", "scale", "workload_x", "workload_y",
                          "workload_z"));

  // Mixed scalar types share one id sequence: float a is 3, int c is 4 and uint d is 5. Vec4 b is
  // left for the block.
  VariableAccessor mixed(/*inline_parameters=*/false,
                         /*push_constant_parameters=*/true);
  ASSERT_TRUE(mixed.AddUniformParameter({"c", int32_t{1}}));
  ASSERT_TRUE(mixed.AddUniformParameter({"b", Vec4<float>()}));
  ASSERT_TRUE(mixed.AddUniformParameter({"a", 1.5f}));
  ASSERT_TRUE(mixed.AddUniformParameter({"d", uint32_t{2}}));
  EXPECT_EQ(mixed.GetUniformParameterDeclarations(),
            "layout(constant_id = 3) const float a = 0.0;\n"
            "layout(constant_id = 4) const int c = 0;\n"
            "layout(constant_id = 5) const uint d = 0;\n"
            "\nlayout(push_constant) uniform pushConstants {\n"
            "  vec4 b;\n"
            "};\n");
}

// With only a uint scalar, the text ends after its constant line and no block header is written.
TEST(VariableAccessorTest, OnlyScalarsGiveNoBlock) {
  VariableAccessor accessor(/*inline_parameters=*/false,
                            /*push_constant_parameters=*/true);
  ASSERT_TRUE(accessor.AddUniformParameter({"n", uint32_t{3}}));
  EXPECT_EQ(accessor.GetUniformParameterDeclarations(),
            "layout(constant_id = 3) const uint n = 0;\n");
}

// Even in inline mode shared variables are declared, in name order: sh_group, sh_one, sh_sized.
// The empty array is sized by the work group, and the 16-element array gets "[16]".
TEST(VariableAccessorTest, DeclaresSharedVariables) {
  VariableAccessor accessor(/*inline_parameters=*/true,
                            /*push_constant_parameters=*/true);
  ASSERT_TRUE(
      accessor.AddSharedVariable({"sh_sized", std::vector<Vec4<float>>(16)}));
  ASSERT_TRUE(
      accessor.AddSharedVariable({"sh_group", std::vector<Vec2<int32_t>>()}));
  ASSERT_TRUE(accessor.AddSharedVariable({"sh_one", 0.0f}));
  EXPECT_EQ(accessor.GetSharedVariableDeclarations(),
            "shared highp ivec2 sh_group[gl_WorkGroupSize.z * "
            "gl_WorkGroupSize.y * gl_WorkGroupSize.x];\n"
            "shared highp float sh_one;\n"
            "shared highp vec4 sh_sized[16];\n");
  // Shared arrays are no constants and no parameters.
  EXPECT_EQ(accessor.GetConstDeclarations(), "");
  // A shared array is written back by name, with its index unchanged.
  EXPECT_EQ(Rewritten(accessor, "sh_sized[gid.x]"), "sh_sized[gid.x]");
}

// A name taken by either kind blocks both kinds. Rejected registrations leave the first values in
// place, so y stays an int and x a shared int.
TEST(VariableAccessorTest, OneNameSpaceForBothKinds) {
  VariableAccessor accessor(/*inline_parameters=*/false,
                            /*push_constant_parameters=*/false);
  ASSERT_TRUE(accessor.AddSharedVariable({"x", int32_t{1}}));
  EXPECT_FALSE(accessor.AddUniformParameter({"x", 2.0f}));
  EXPECT_FALSE(accessor.AddSharedVariable({"x", 2.0f}));
  ASSERT_TRUE(accessor.AddUniformParameter({"y", int32_t{1}}));
  EXPECT_FALSE(accessor.AddSharedVariable({"y", int32_t{1}}));
  EXPECT_FALSE(accessor.AddUniformParameter({"y", uint32_t{5}}));
  // The first registrations stand.
  EXPECT_EQ(accessor.GetUniformParameterDeclarations(), "uniform int y;\n");
  EXPECT_EQ(accessor.GetSharedVariableDeclarations(), "shared highp int x;\n");
}

// Four const arrays are registered forwards and backwards, and the text must be the same both
// times.
TEST(VariableAccessorTest, ConstArraysComeInNameOrder) {
  // Registered in opposite orders, the text is the same.
  std::string texts[2];
  for (int order = 0; order < 2; ++order) {
    VariableAccessor accessor(/*inline_parameters=*/true,
                              /*push_constant_parameters=*/true);
    std::vector<std::string> names = {"kernel", "bias", "alpha", "zeta"};
    if (order == 1) std::reverse(names.begin(), names.end());
    for (const std::string& name : names) {
      ASSERT_TRUE(accessor.AddUniformParameter(
          {name, std::vector<Vec4<float>>{{1, 2, 3, 4}}}));
    }
    texts[order] = accessor.GetConstDeclarations();
  }
  EXPECT_EQ(texts[0], texts[1]);
  // "const vec4 " is 11 characters, so "alpha" at 11 means the first declaration is alpha's, the
  // first name in ascending order.
  EXPECT_EQ(texts[0].find("alpha"), 11u);
}

// Only an array with zero elements counts, not a scalar zero or a one-element array.
TEST(VariableAccessorTest, EmptyArraysAreVariableLengthAndEmpty) {
  VariableAccessor accessor(false, false);
  EXPECT_TRUE(
      accessor.IsEmptyVariableLength({"e", std::vector<Vec4<float>>()}));
  EXPECT_FALSE(
      accessor.IsEmptyVariableLength({"f", std::vector<Vec4<float>>(1)}));
  EXPECT_FALSE(accessor.IsEmptyVariableLength({"g", int32_t{0}}));
}

// Each literal must match exactly and, when finite, must read back through strtof as the same
// float. The non-finite cases are checked only against their bit-pattern text.
TEST(FormatValueTest, WritesFloatsThatReadBackExactly) {
  struct Case {
    float value;
    const char* literal;
  };
  for (const Case& c : std::vector<Case>{
           {0.5f, "0.5f"},
           {1.0f, "1.0f"},
           {-2.0f, "-2.0f"},
           {0.0f, "0.0f"},
           {-0.0f, "-0.0f"},
           {1e-10f, "1e-10f"},
           {0.1f, "0.1f"},
           {1.0f / 3.0f, "0.33333334f"},
           {16777216.0f, "16777216.0f"},
           {1e9f, "1e+09f"},
           {123456.789f, "123456.79f"},
           {std::numeric_limits<float>::max(), "3.4028235e+38f"},
           {std::numeric_limits<float>::denorm_min(), "1e-45f"},
           {std::numeric_limits<float>::infinity(),
            "uintBitsToFloat(0x7f800000u)"},
           {-std::numeric_limits<float>::infinity(),
            "uintBitsToFloat(0xff800000u)"},
           {std::numeric_limits<float>::quiet_NaN(),
            "uintBitsToFloat(0x7fc00000u)"},
       }) {
    SCOPED_TRACE(c.literal);
    // The "=" prefix shows that FormatValue appends to the string rather than replacing it; the
    // reading back skips that first character.
    std::string literal = "=";
    FormatValue(&literal, c.value);
    EXPECT_EQ(literal, absl::StrCat("=", c.literal));
    if (std::isfinite(c.value)) {
      // An exact match: for 1/3 the eight digits "0.33333334" are the shortest form that reads
      // back as the same float.
      EXPECT_EQ(std::strtof(literal.c_str() + 1, nullptr), c.value);
    }
  }
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
