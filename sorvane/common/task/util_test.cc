/*
 * Exercises the kernel-dialect helpers through their public functions only: bracket parsing and
 * word reading, the translation of ucl:: system functions for each interface, type declarations
 * and literals, the Mali block-size choice and the two text replacement helpers. Most tests are
 * tables run in a loop under SCOPED_TRACE, so a failure names its case. GpuInfo records are built
 * with only the interface set, or filled by GetGpuInfoFromDeviceDescription where vendor or model
 * matters, and then patched field by field (extensions, fp16 support, language version, unit
 * count) to reach the branches that depend on them. Expected texts and error messages are compared
 * exactly, so any change of wording in the translator shows here.
 */
#include "sorvane/common/task/util.h"

#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_info.h"

namespace sorvane {
namespace {

// Only gpu_api is set; vendor, model, extensions and feature flags keep their defaults, so the
// translations below are the plain form of each interface unless a test patches more fields.
GpuInfo UtilWithApi(GpuApi api) {
  GpuInfo info;
  info.gpu_api = api;
  return info;
}

// The text of the call, or "error: " and the message.
std::string Call(const GpuInfo& gpu_info, const std::string& name,
                 const std::vector<std::string>& template_args,
                 const std::vector<std::string>& args) {
  std::string result;
  const absl::Status status =
      PerformSystemFunction(gpu_info, name, args, template_args, &result);
  // Call takes template arguments before arguments, the reverse of PerformSystemFunction's order,
  // so table rows read like ucl::Name<T>(args); a failure becomes one string, letting success and
  // error expectations share a column.
  return status.ok() ? result : "error: " + std::string(status.message());
}

TEST(GetNextWordTest, ReadsLettersDigitsAndUnderscores) {
  // Position 5 is just past "args.", so the word runs from the argument name up to the "." before
  // Read.
  EXPECT_EQ(GetNextWord("args.src_tensor2.Read(x)", 5), "src_tensor2");
  // Position 1 is a space, which is no word character, so the result is empty rather than the
  // following word "b".
  EXPECT_EQ(GetNextWord("a + b", 1), "");
  EXPECT_EQ(GetNextWord("tail_", 2), "il_");
  // Position 3 equals the length of "abc": the past-the-end case.
  EXPECT_EQ(GetNextWord("abc", 3), "");
}

TEST(ParseArgumentsTest, SplitsAtTopLevelCommas) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
    size_t end;
  };
  // Each case gives the trimmed arguments and the index of the bracket closing the one at position
  // 0. In "(f(a, b), c[1, 2]) + 1" that ")" is at 17 and " + 1" is never read; a list holding only
  // spaces yields no argument rather than an empty one. "<" opens a list of its own, closing at 12
  // in the template case. Quotes get no special treatment, so the comma inside "q," splits that
  // literal into two arguments.
  for (const Case& c : std::vector<Case>{
           {"(a, b)", {"a", "b"}, 5},
           {"()", {}, 1},
           {"(   )", {}, 4},
           {"(f(a, b), c[1, 2]) + 1", {"f(a, b)", "c[1, 2]"}, 17},
           {"(x << 2, y >> 1)", {"x << 2", "y >> 1"}, 15},
           {"(  a + b  )", {"a + b"}, 10},
           {"<float4, int>(x)", {"float4", "int"}, 12},
           {"[i]", {"i"}, 2},
           {"{v<w>, \"q,\"}", {"v<w>", "\"q", "\""}, 11},
       }) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> args;
    size_t end = 0;
    // ASSERT returns from the whole test on the first failed parse, so args and end are only
    // compared after a successful one.
    ASSERT_TRUE(ParseArguments(c.text, 0, &end, &args).ok());
    EXPECT_EQ(args, c.args);
    EXPECT_EQ(end, c.end);
  }
}

TEST(ParseArgumentsTest, RefusesMalformedLists) {
  struct Case {
    std::string text;
    absl::StatusCode code;
    std::string message;
  };
  // A comparison such as "a < b" cannot appear inside a list: the "<" opens a bracket and the ")"
  // after it is reported as the wrong closer. Empty arguments, including one after a trailing
  // comma, are InvalidArgument, while mismatched or unclosed brackets are FailedPrecondition.
  for (const Case& c : std::vector<Case>{
           {"(a, , b)", absl::StatusCode::kInvalidArgument, "Empty argument"},
           {"(a,)", absl::StatusCode::kInvalidArgument, "Empty argument"},
           {"(a < b)", absl::StatusCode::kFailedPrecondition,
            "Expected closing bracket for <, but found )"},
           {"(a]", absl::StatusCode::kFailedPrecondition,
            "Expected closing bracket for (, but found ]"},
           {"(f(a]", absl::StatusCode::kFailedPrecondition,
            "Expected closing bracket for (, but found ]"},
           {"(a, b", absl::StatusCode::kFailedPrecondition,
            "Expected closing bracket for (, but reached end of string"},
       }) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> args;
    size_t end = 0;
    const absl::Status status = ParseArguments(c.text, 0, &end, &args);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
}

struct ApiCase {
  std::string name;
  std::vector<std::string> template_args;
  std::vector<std::string> args;
  // OpenCL, Metal, GLSL (Vulkan and OpenGL ES), WebGPU.
  std::string expected[4];
};

TEST(SystemFunctionTest, TranslatesPerInterface) {
  // Vulkan stands for the GLSL column; WidthsAndInterfaces checks that OpenGL gives the same text.
  // None of these records enables fp16, so "half" maps to 32-bit float on GLSL and WebGPU
  // ("float(x)", "f32(x)").
  const GpuInfo infos[4] = {
      UtilWithApi(GpuApi::kOpenCl), UtilWithApi(GpuApi::kMetal),
      UtilWithApi(GpuApi::kVulkan), UtilWithApi(GpuApi::kWebGpu)};
  const std::string kScalarsOnlyGlsl =
      "error: ucl::Reinterpret<FromType, ToType>(value) in GLSL supports only "
      "scalars.";
  const std::string kScalarsOnlyWgsl =
      "error: ucl::Reinterpret<FromType, ToType>(value) in WebGPU supports "
      "only scalars.";
  // Notable rows: GetGroupSize on WebGPU has no i32 cast; GetSubGroupSize fails on OpenCL and
  // GLSL; Convert to bool on OpenCL compares against zero and masks to 0 or 1 as uchar;
  // Reinterpret on GLSL takes only scalars and only float to or from int or uint, while WebGPU
  // also accepts int to uint; SyncThreads<SubGroup> becomes a full work-group barrier on OpenCL
  // and on Metal with the default language version, and fails on WebGPU.
  for (const ApiCase& c : std::vector<ApiCase>{
           {"GetGlobalId",
            {"1"},
            {},
            {"get_global_id(1)", "static_cast<int>(reserved_gid.y)",
             "int(gl_GlobalInvocationID.y)", "i32(reserved_gid.y)"}},
           {"GetLocalId",
            {"0"},
            {},
            {"get_local_id(0)", "static_cast<int>(reserved_lid.x)",
             "int(gl_LocalInvocationID.x)", "i32(reserved_lid.x)"}},
           {"GetGroupId",
            {"2"},
            {},
            {"get_group_id(2)", "static_cast<int>(reserved_group_id.z)",
             "int(gl_WorkGroupID.z)", "i32(reserved_group_id.z)"}},
           {"GetGroupSize",
            {"2"},
            {},
            {"get_local_size(2)", "static_cast<int>(reserved_group_size.z)",
             "int(gl_WorkGroupSize.z)", "reserved_group_size.z"}},
           {"GetSubGroupLocalId",
            {},
            {},
            {"get_sub_group_local_id()", "static_cast<int>(reserved_simd_id)",
             "int(gl_SubgroupInvocationID)", "i32(reserved_subgroup_id)"}},
           {"GetSubGroupSize",
            {},
            {},
            {"error: No support of GetSubGroupSize in this API.",
             "reserved_simd_size",
             "error: No support of GetSubGroupSize in this API.",
             "reserved_subgroup_size"}},
           {"Init",
            {"float4"},
            {"0.0f"},
            {"(float4)(0.0f)", "float4(0.0f)", "vec4(0.0f)",
             "vec4<f32>(0.0f)"}},
           {"Init",
            {"int2"},
            {"a", "b"},
            {"(int2)(a, b)", "int2(a, b)", "ivec2(a, b)", "vec2<i32>(a, b)"}},
           {"Init",
            {"half"},
            {"x"},
            {"(half)(x)", "half(x)", "float(x)", "f32(x)"}},
           {"Convert",
            {"int"},
            {"v"},
            {"convert_int(v)", "int(v)", "int(v)", "i32(v)"}},
           {"Convert",
            {"bool4"},
            {"v"},
            {"(convert_uchar4((convert_float4(v) != (float4)(0.0))) & "
             "(uchar4)(1))",
             "bool4(v)", "bvec4(v)", "vec4<bool>(v)"}},
           {"Convert",
            {"bool"},
            {"v"},
            {"(convert_uchar((convert_float(v) != (float)(0.0))) & "
             "(uchar)(1))",
             "bool(v)", "bool(v)", "bool(v)"}},
           {"Convert",
            {"uchar4"},
            {"v"},
            {"convert_uchar4(v)", "uchar4(v)", "uvec4(v)", "vec4<u32>(v)"}},
           {"Reinterpret",
            {"float", "uint"},
            {"v"},
            {"as_uint(v)", "as_type<uint>(v)", "floatBitsToUint(v)",
             "bitcast<u32>(v)"}},
           {"Reinterpret",
            {"int", "float"},
            {"v"},
            {"as_float(v)", "as_type<float>(v)", "intBitsToFloat(v)",
             "bitcast<f32>(v)"}},
           {"Reinterpret",
            {"float4", "uint4"},
            {"v"},
            {"as_uint4(v)", "as_type<uint4>(v)", kScalarsOnlyGlsl,
             kScalarsOnlyWgsl}},
           {"Reinterpret",
            {"int", "uint"},
            {"v"},
            {"as_uint(v)", "as_type<uint>(v)",
             "error: ucl::Reinterpret<FromType, ToType>(value) in GLSL "
             "supports only float to int or uint and back, not int to uint.",
             "bitcast<u32>(v)"}},
           {"SyncThreads",
            {"WorkGroup", "Local"},
            {},
            {"barrier(CLK_LOCAL_MEM_FENCE)",
             "threadgroup_barrier(mem_flags::mem_threadgroup)",
             "memoryBarrierShared(); barrier()", "workgroupBarrier()"}},
           {"SyncThreads",
            {"WorkGroup", "None"},
            {},
            {"barrier(CLK_LOCAL_MEM_FENCE)",
             "threadgroup_barrier(mem_flags::mem_none)", "barrier()",
             "workgroupBarrier()"}},
           {"SyncThreads",
            {"SubGroup", "Local"},
            {},
            {"barrier(CLK_LOCAL_MEM_FENCE)",
             "threadgroup_barrier(mem_flags::mem_threadgroup)",
             "subgroupMemoryBarrierShared(); subgroupBarrier()",
             "error: No support of SyncThreads<SubGroup> in this API."}},
           {"SubGroupBroadcast",
            {},
            {"v", "0"},
            {"sub_group_broadcast(v, 0)", "simd_broadcast(v, 0)",
             "subgroupBroadcast(v, 0)", "subgroupBroadcast(v, 0)"}},
       }) {
    // Each row runs on all four interfaces; the trace names the row and the index into infos,
    // which is also the index into expected.
    for (int api = 0; api < 4; ++api) {
      SCOPED_TRACE(c.name + " on interface " + std::to_string(api));
      EXPECT_EQ(Call(infos[api], c.name, c.template_args, c.args),
                c.expected[api]);
    }
  }
}

// All rows run on Vulkan and call PerformSystemFunction directly, so the status code is checked as
// well as the text. Wrong counts of arguments come back as NotFound and bad values as
// InvalidArgument. Template indices are matched as text, so "01" is refused. Init strips the width
// digits before the type lookup, so "double4" reports "double" and "4" an empty name. The scope
// name is case-sensitive: "Workgroup" is Unimplemented.
TEST(SystemFunctionTest, RefusesMisuse) {
  const GpuInfo vulkan = UtilWithApi(GpuApi::kVulkan);
  struct Case {
    std::string name;
    std::vector<std::string> template_args;
    std::vector<std::string> args;
    absl::StatusCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"GetGlobalId", {"3"}, {}, absl::StatusCode::kInvalidArgument,
            "Template argument for GetGlobalId must be 0, 1 or 2"},
           {"GetLocalId", {"01"}, {}, absl::StatusCode::kInvalidArgument,
            "Template argument for GetLocalId must be 0, 1 or 2"},
           {"GetGlobalId", {"0"}, {"x"}, absl::StatusCode::kNotFound,
            "GetGlobalId must have only one template argument. "
            "GetGlobalId<0>()"},
           {"GetGroupSize", {}, {}, absl::StatusCode::kNotFound,
            "GetGroupSize must have only one template argument. "
            "GetGroupSize<0>()"},
           {"GetSubGroupLocalId", {}, {"x"}, absl::StatusCode::kNotFound,
            "GetSubGroupLocalId do not support arguments"},
           {"GetSubGroupSize", {"1"}, {}, absl::StatusCode::kNotFound,
            "GetSubGroupSize does not support arguments"},
           {"Init", {"float4"}, {"a", "b"}, absl::StatusCode::kNotFound,
            "init<float4> requires one or 4, arguments, but 2 was passed"},
           {"Init", {}, {"a"}, absl::StatusCode::kNotFound,
            "init requires one template argument, but 0 was passed"},
           {"Init", {"double"}, {"x"}, absl::StatusCode::kInvalidArgument,
            "Unsupported data type - double"},
           {"Init", {"double4"}, {"x"}, absl::StatusCode::kInvalidArgument,
            "Unsupported data type - double"},
           {"Init", {"4"}, {"x"}, absl::StatusCode::kInvalidArgument,
            "Unsupported data type - "},
           {"Convert", {"int", "float"}, {"x"}, absl::StatusCode::kNotFound,
            "convert requires one template argument, but 2 was passed"},
           {"Convert", {"int"}, {"x", "y"}, absl::StatusCode::kNotFound,
            "convert<int> requires one argument, but 2 was passed"},
           {"Reinterpret", {"float"}, {"x"}, absl::StatusCode::kNotFound,
            "ucl::Reinterpret<FromType, ToType>(value) requires two template "
            "arguments, but 1 was passed"},
           {"Reinterpret", {"float", "int"}, {}, absl::StatusCode::kNotFound,
            "ucl::Reinterpret<FromType, ToType>(value) requires one argument, "
            "but 0 was passed"},
           {"Reinterpret", {"float", "uint"}, {"x"}, absl::StatusCode::kOk, ""},
           {"SyncThreads", {"WorkGroup"}, {}, absl::StatusCode::kNotFound,
            "SyncThreads must have 2 template argument. SyncThreads<scope, "
            "mem_type>() where scope is WorkGroup or SubGroup and mem_type "
            "Local or None"},
           {"SyncThreads", {"Workgroup", "Local"}, {},
            absl::StatusCode::kUnimplemented,
            "No support of SyncThreads with this parameters."},
           {"SubGroupBroadcast", {}, {"v"}, absl::StatusCode::kNotFound,
            "SubGroupBroadcast must have 2 arguments"},
           {"Foo", {}, {"x"}, absl::StatusCode::kNotFound,
            "No system function with name - Foo"},
       }) {
    SCOPED_TRACE(c.name);
    // The sentinel shows that a failing call leaves *result as it was.
    std::string result = "untouched";
    const absl::Status status =
        PerformSystemFunction(vulkan, c.name, c.args, c.template_args, &result);
    EXPECT_EQ(status.code(), c.code);
    // The one OK row, Reinterpret from float to uint, only checks its code; its text is covered by
    // TranslatesPerInterface.
    if (!status.ok()) {
      EXPECT_EQ(status.message(), c.message);
      EXPECT_EQ(result, "untouched");
    }
  }
}

TEST(SystemFunctionTest, WidthsAndInterfaces) {
  const GpuInfo vulkan = UtilWithApi(GpuApi::kVulkan);
  // float16 is sixteen floats, not the 16-bit type.
  EXPECT_EQ(Call(vulkan, "Init", {"float16"}, {"x"}), "vec16(x)");
  // Sixteen arguments are accepted for width 16; rfind at position 0 is a starts-with test, so
  // only the opening of the text is compared.
  EXPECT_EQ(Call(vulkan, "Init", {"float16"}, std::vector<std::string>(16, "x"))
                .rfind("vec16(x, x,", 0),
            0u);
  // A width of 0 leaves the scalar type.
  EXPECT_EQ(Call(vulkan, "Init", {"float0"}, {"x"}), "float(x)");
  // OpenGL takes the same GLSL branch as Vulkan.
  EXPECT_EQ(Call(UtilWithApi(GpuApi::kOpenGl), "GetGlobalId", {"1"}, {}),
            "int(gl_GlobalInvocationID.y)");
  GpuInfo fp16 = vulkan;
  // With these two extensions listed, half4 becomes f16vec4 instead of a 32-bit vec4.
  fp16.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                 "VK_KHR_shader_float16_int8"};
  EXPECT_EQ(Call(fp16, "Convert", {"half4"}, {"v"}), "f16vec4(v)");
  GpuInfo web = UtilWithApi(GpuApi::kWebGpu);
  // supports_fp16 switches WebGPU's half from f32 to f16.
  web.webgpu_info.supports_fp16 = true;
  EXPECT_EQ(Call(web, "Init", {"half"}, {"x"}), "f16(x)");
  GpuInfo metal = UtilWithApi(GpuApi::kMetal);
  // From Metal 2.0 the SubGroup scope gets a SIMD-group barrier instead of the threadgroup barrier
  // of the default record.
  metal.metal_info.language_version = MetalLanguageVersion::kMetal2_0;
  EXPECT_EQ(Call(metal, "SyncThreads", {"SubGroup", "None"}, {}),
            "simdgroup_barrier(mem_flags::mem_none)");
  // A default GpuInfo names no interface; each function listed then fails with Unimplemented and
  // its own message.
  const GpuInfo none;
  for (const auto& [name, template_args, args, message] :
       std::vector<std::tuple<std::string, std::vector<std::string>,
                              std::vector<std::string>, std::string>>{
           {"Init", {"int"}, {"x"}, "No support of this API."},
           {"Convert", {"int"}, {"x"}, "No support of this API."},
           {"Reinterpret", {"int", "float"}, {"x"}, "No support of this API."},
           {"GetGlobalId", {"0"}, {}, "No support of GetGlobalId in this API."},
           {"GetSubGroupLocalId", {}, {},
            "No support of GetSubGroupLocalId in this API."},
           {"SyncThreads", {"WorkGroup", "None"}, {},
            "No support of SyncThreads<WorkGroup> in this API."},
           {"SubGroupBroadcast", {}, {"a", "b"},
            "No support of SubGroupBroadcast in this API."},
       }) {
    std::string result;
    const absl::Status status =
        PerformSystemFunction(none, name, args, template_args, &result);
    EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented) << name;
    EXPECT_EQ(status.message(), message);
  }
}

TEST(SystemFunctionTest, TypeTableIsBuiltOnceAcrossThreads) {
  const GpuInfo vulkan = UtilWithApi(GpuApi::kVulkan);
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (int i = 0; i < 4; ++i) {
    // Each thread writes only its own slot of results, which is sized before any thread starts so
    // it never reallocates; i is captured by value because the loop moves on. The threads run at
    // once, so whatever shared state the translation builds on first use is reached from several
    // threads together, and every result must still be "uvec2(v)".
    threads.emplace_back([&, i] {
      results[i] = Call(vulkan, "Convert", {"uint2"}, {"v"});
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "uvec2(v)");
}

TEST(UnpackFunctionTest, FormsPerGpu) {
  GpuInfo vulkan = UtilWithApi(GpuApi::kVulkan);
  const std::vector<std::string> args = {"w", "a", "b", "c", "d"};
  // The unpack functions take a packed word w and four 4-vectors a to d and write each shifted,
  // masked field of w into one component. Here a takes the four bytes of w.x in order and d those
  // of w.w, so d.w is bits 24 to 31 of w.w; shifts are padded to two digits so the lines align,
  // and shift 0 is written without a shift.
  const std::string u32x4 = Call(vulkan, "U32x4ToU8x16AsVec4x4", {"float"}, args);
  EXPECT_NE(u32x4.find("  a.y = ucl::Convert<float>((w.x >>  8u) & 255u);\n"),
            std::string::npos)
      << u32x4;
  EXPECT_NE(u32x4.find("  d.w = ucl::Convert<float>((w.w >> 24u) & 255u);\n"),
            std::string::npos);
  // T is only text there.
  EXPECT_EQ(Call(vulkan, "U32x4ToU8x16AsVec4x4", {"anything"}, args)
                .rfind("  a.x = ucl::Convert<anything>((w.x) & 255u);\n", 0),
            0u);

  // Nibbles: a and b come from w.x, c and d from w.y, so b.x is nibble 4, bits 16 to 19. The plain
  // record uses shifts and masks only, with no floor.
  const std::string nibbles =
      Call(vulkan, "U32x2ToU4x16AsVec4x4", {"half"}, args);
  EXPECT_NE(nibbles.find("  b.x = ucl::Convert<half>((w.x >> 16u) & 15u);"),
            std::string::npos)
      << nibbles;
  EXPECT_EQ(nibbles.find("floor"), std::string::npos);

  GpuInfo apple = vulkan;
  // An Apple record with half results selects a float form: the text is wrapped in braces with
  // half4 temporaries, the high nibble is taken with floor and the low one as the remaining
  // fraction times 16.
  GetGpuInfoFromDeviceDescription("Apple M1", GpuApi::kVulkan, &apple);
  const std::string apple_nibbles =
      Call(apple, "U32x2ToU4x16AsVec4x4", {"half"}, args);
  EXPECT_EQ(apple_nibbles.rfind("  {\n  half4 wt0;\n  half4 wt1;\n", 0), 0u)
      << apple_nibbles;
  EXPECT_NE(apple_nibbles.find("  a.y = floor(wt0.x);\n"), std::string::npos);
  EXPECT_NE(apple_nibbles.find(
                "  a.x = (wt0.x - a.y) * ucl::Init<half>(16.0f);\n"),
            std::string::npos);
  // The text ends with the closing brace and no newline.
  EXPECT_EQ(apple_nibbles.substr(apple_nibbles.size() - 3), "  }");
  // With float results Apple gets the integer form too.
  EXPECT_EQ(Call(apple, "U32x2ToU4x16AsVec4x4", {"float"}, args).find("floor"),
            std::string::npos);
  GpuInfo apple_metal = apple;
  // On Metal the 2-bit form splits w into bytes with Reinterpret<uint, uchar4> and scales them by
  // 0.25 in half.
  apple_metal.gpu_api = GpuApi::kMetal;
  EXPECT_NE(Call(apple_metal, "U32x1ToU2x16AsVec4x4", {"half"}, args)
                .find("  half4 wt0 = ucl::Convert<half4>(ucl::Reinterpret<"
                      "uint, uchar4>(w)) * ucl::Init<half>(0.25f);\n"),
            std::string::npos);

  GpuInfo intel = vulkan;
  // Intel Arc gets the vector form: one ushort4 of four shifts of w.x, masked with 15 and
  // converted to float4 in one statement.
  GetGpuInfoFromDeviceDescription("Intel(R) Arc", GpuApi::kVulkan, &intel);
  EXPECT_EQ(Call(intel, "U16x4ToU4x16AsVec4x4", {"float"}, args).rfind(
                "  a = ucl::Convert<float4>(ucl::Init<ushort4>(w.x, w.x >> 4u, "
            "w.x >> 8u, w.x >> 12u) & ucl::Init<ushort4>(15u));\n",
                0),
            0u);
  // The plain Vulkan record keeps one statement per component; c takes w.z, so c.w is bits 12 to
  // 15 of w.z.
  EXPECT_NE(Call(vulkan, "U16x4ToU4x16AsVec4x4", {"float"}, args)
                .find("  c.w = ucl::Convert<float>((w.z >> 12u) & 15u);"),
            std::string::npos);
  // U8x4ToU2x16 uses the vector form on plain Vulkan too: four 2-bit fields of each byte, masked
  // with 3.
  EXPECT_NE(Call(vulkan, "U8x4ToU2x16AsVec4x4", {"half"}, args)
                .find("  d = ucl::Convert<half4>(ucl::Init<uchar4>(w.w, w.w "
                      ">> 2u, w.w >> 4u, w.w >> 6u) & ucl::Init<uchar4>(3u));"),
            std::string::npos);
  // Here w is a scalar; c holds fields 8 to 11 at two bits each, so c.z starts at bit 20.
  EXPECT_NE(Call(vulkan, "U32x1ToU2x16AsVec4x4", {"float"}, args)
                .find("  c.z = ucl::Convert<float>((w >> 20u) & 3u);"),
            std::string::npos);
}

TEST(UnpackFunctionTest, RefusesWrongCountsAndTypes) {
  const GpuInfo vulkan = UtilWithApi(GpuApi::kVulkan);
  for (const char* name :
       {"U32x4ToU8x16AsVec4x4", "U32x2ToU4x16AsVec4x4", "U32x1ToU2x16AsVec4x4",
        "U16x4ToU4x16AsVec4x4", "U8x4ToU2x16AsVec4x4"}) {
    // Four arguments, or a missing template argument, give the same message for all five
    // functions.
    EXPECT_EQ(Call(vulkan, name, {"float"}, {"w", "a", "b", "c"}),
              std::string("error: ") + name +
                  " must have 1 template argument and 5 arguments");
    EXPECT_EQ(Call(vulkan, name, {}, {"w", "a", "b", "c", "d"}),
              std::string("error: ") + name +
                  " must have 1 template argument and 5 arguments");
  }
  // U8x4ToU2x16 checks the type name and refuses "double", whereas U32x4ToU8x16 above pasted
  // "anything" as given.
  EXPECT_EQ(Call(vulkan, "U8x4ToU2x16AsVec4x4", {"double"},
                 {"w", "a", "b", "c", "d"}),
            "error: Unsupported data type - double");
}

TEST(TypeDeclarationTest, DeclarationsAndLiterals) {
  const GpuInfo cl = UtilWithApi(GpuApi::kOpenCl);
  const GpuInfo metal = UtilWithApi(GpuApi::kMetal);
  const GpuInfo vulkan = UtilWithApi(GpuApi::kVulkan);
  const GpuInfo web = UtilWithApi(GpuApi::kWebGpu);
  EXPECT_EQ(GetOneValue(cl, DataType::INT32, 2), "(int2)(1)");
  EXPECT_EQ(GetOneValue(vulkan, DataType::INT32, 2), "ivec2(1)");
  EXPECT_EQ(GetZeroValue(web, DataType::FLOAT32, 4), "vec4<f32>(0)");
  EXPECT_EQ(GetZeroValue(metal, DataType::FLOAT16, 4), "half4(0)");
  EXPECT_EQ(GetZeroValue(vulkan, DataType::FLOAT32, 4), "vec4(0)");
  // GLSL declarations carry a precision qualifier chosen by type: highp for FLOAT32, lowp for
  // UINT8, mediump for FLOAT16 and none for BOOL.
  EXPECT_EQ(GetTypeDeclaration(vulkan, DataType::FLOAT32, 4), "highp vec4");
  EXPECT_EQ(GetTypeDeclaration(vulkan, DataType::UINT8, 4), "lowp uvec4");
  EXPECT_EQ(GetTypeDeclaration(vulkan, DataType::BOOL, 4), "bvec4");
  EXPECT_EQ(GetTypeDeclaration(vulkan, DataType::FLOAT16, 1), "mediump float");
  // WebGPU declarations use the dialect's names ("float4"), while its literals use WGSL's
  // ("vec4<f32>(0)").
  EXPECT_EQ(GetTypeDeclaration(web, DataType::FLOAT32, 4), "float4");
  EXPECT_EQ(GetTypeDeclaration(metal, DataType::FLOAT16, 2), "half2");
  GpuInfo fp16 = vulkan;
  fp16.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                 "VK_KHR_shader_float16_int8"};
  // With the fp16 extensions FLOAT16 becomes float16_t, without a qualifier.
  EXPECT_EQ(GetTypeDeclaration(fp16, DataType::FLOAT16, 1), "float16_t");
  const GpuInfo none;
  EXPECT_EQ(GetTypeDeclaration(none, DataType::FLOAT32, 4), "");
  EXPECT_EQ(GetZeroValue(none, DataType::FLOAT32, 4), "");
  EXPECT_EQ(GetOneValue(none, DataType::FLOAT32, 4), "");
  EXPECT_EQ(MemoryTypeToCLType(MemoryType::GLOBAL), "__global");
  EXPECT_EQ(MemoryTypeToCLType(MemoryType::CONSTANT), "__constant");
  EXPECT_EQ(MemoryTypeToCLType(MemoryType::LOCAL), "__local");
  // 7 is no named value of the enum; the result is empty.
  EXPECT_EQ(MemoryTypeToCLType(static_cast<MemoryType>(7)), "");
}

TEST(TypeDeclarationTest, MaskForLastPlane) {
  // The mask covers the channels left in the last slice, with a full slice as 0: 5 channels leave
  // one, 8 fill it. Zero channels give all ones and -3 all zeros.
  for (const auto& [channels, mask] :
       std::vector<std::pair<int, Vec4<float>>>{
           {1, {1, 0, 0, 0}},
           {2, {1, 1, 0, 0}},
           {3, {1, 1, 1, 0}},
           {4, {1, 1, 1, 1}},
           {5, {1, 0, 0, 0}},
           {8, {1, 1, 1, 1}},
           {0, {1, 1, 1, 1}},
           {-3, {0, 0, 0, 0}},
       }) {
    EXPECT_EQ(GetMaskForLastPlane(channels), mask) << channels;
  }
}

TEST(TypeDeclarationTest, RecommendedBlockSizeOnMali) {
  GpuInfo bifrost;
  GetGpuInfoFromDeviceDescription("Mali-G71", GpuApi::kOpenCl, &bifrost);
  bifrost.opencl_info.compute_units_count = 4;
  using P = CalculationsPrecision;
  // Bifrost with 4 compute units and F16: 4096 tasks are 1024 per unit and give 2, 4100 (1025 per
  // unit) give 4, 8196 (2049 per unit) give 8.
  EXPECT_EQ(GetRecommendedBlockSizeForConv(bifrost, P::F16, 4096), 2);
  EXPECT_EQ(GetRecommendedBlockSizeForConv(bifrost, P::F16, 4100), 4);
  EXPECT_EQ(GetRecommendedBlockSizeForConv(bifrost, P::F16, 8196), 8);
  // F32 stays at 4 even for 1 << 30 tasks.
  EXPECT_EQ(GetRecommendedBlockSizeForConv(bifrost, P::F32, 1 << 30), 4);
  GpuInfo midgard;
  GetGpuInfoFromDeviceDescription("Mali-T880", GpuApi::kVulkan, &midgard);
  // 8 compute units: x = task / 8.
  EXPECT_EQ(GetRecommendedBlockSizeForConv(midgard, P::F32, 4096 * 8), 1);
  // 4096 tasks per unit give 1 and 4097 give 2; Midgard gets only 2 even for 1 << 30 tasks.
  EXPECT_EQ(GetRecommendedBlockSizeForConv(midgard, P::F32, 4096 * 8 + 8), 2);
  EXPECT_EQ(GetRecommendedBlockSizeForConv(midgard, P::F32, 1 << 30), 2);
  GpuInfo unknown_mali;
  GetGpuInfoFromDeviceDescription("Mali", GpuApi::kVulkan, &unknown_mali);
  // A Mali record with no known family, and an Adreno, get 1 even for 1 << 30 tasks.
  EXPECT_EQ(GetRecommendedBlockSizeForConv(unknown_mali, P::F16, 1 << 30), 1);
  GpuInfo adreno;
  GetGpuInfoFromDeviceDescription("Adreno 640", GpuApi::kVulkan, &adreno);
  EXPECT_EQ(GetRecommendedBlockSizeForConv(adreno, P::F16, 1 << 30), 1);
  // An OpenCL record without a unit count does not divide by zero.
  GpuInfo no_units;
  GetGpuInfoFromDeviceDescription("Mali-G78", GpuApi::kOpenCl, &no_units);
  EXPECT_EQ(GetRecommendedBlockSizeForConv(no_units, P::F32, 100), 1);
}

TEST(SubstitutePlaceholdersTest, FollowsAbslRulesWithAStatus) {
  absl::StatusOr<std::string> text =
      SubstitutePlaceholders("a$0b$1c$$d", {"X", "Y"});
  ASSERT_TRUE(text.ok());
  // "$$" became one "$"; a placeholder past the values, a trailing "$" and "$" before a non-digit
  // each give an error status.
  EXPECT_EQ(*text, "aXbYc$d");
  EXPECT_FALSE(SubstitutePlaceholders("a$2", {"X", "Y"}).ok());
  EXPECT_FALSE(SubstitutePlaceholders("a$", {}).ok());
  EXPECT_FALSE(SubstitutePlaceholders("a$x", {"X"}).ok());
}

TEST(ReplaceTest, OnePassLongestMatchAndWholeWords) {
  // The longer name wins at a position; inserted text is not searched.
  EXPECT_EQ(ReplaceAllInOnePass("SRC_BATCH SRC_B SRC_X",
                                {{"SRC_B", "b"},
                                 {"SRC_BATCH", "batch"},
                                 {"SRC_X", "SRC_B"}}),
            "batch b SRC_B");
  // Only the first args.scale is replaced: args.scale_y and args.scale2 continue with a word
  // character, and xargs.scale starts after one.
  std::string text = "args.scale + args.scale_y + xargs.scale + args.scale2";
  ReplaceAllWords("args.scale", "pcb.x", &text);
  EXPECT_EQ(text, "pcb.x + args.scale_y + xargs.scale + args.scale2");
  std::string again = "width width";
  // The replacement contains the word itself; since inserted text is not searched again, each
  // width is replaced exactly once.
  ReplaceAllWords("width", "t_width", &again);
  EXPECT_EQ(again, "t_width t_width");
}

}  // namespace
}  // namespace sorvane
