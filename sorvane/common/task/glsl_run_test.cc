// Runs the GLSL the kernel dialect writes on lavapipe (GLSL 4.50 through
// shaderc) and llvmpipe ("#version 310 es").

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/types.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {
namespace {

using ::sorvane::testing::GlslProbe;
using ::sorvane::testing::GlslProgram;

// The dialect's type names in GLSL without explicit 16-bit types, as a
// backend's prelude gives them.
constexpr char kPrelude[] = R"(
#define half float
#define half2 vec2
#define half4 vec4
#define float2 vec2
#define float4 vec4
#define int2 ivec2
#define int4 ivec4
#define uint2 uvec2
#define uint4 uvec4
#define FLT16_0123(V) V[0]
#define FLT16_4567(V) V[1]
#define FLT16_89ab(V) V[2]
#define FLT16_cdef(V) V[3]
struct uvec8 { uvec4 a; uvec4 b; };
)";

// Expands every ucl:: call, searching again from the start of each
// replacement so that nested and produced calls expand too.
absl::StatusOr<std::string> Expand(const GpuInfo& gpu_info, std::string code) {
  // The name starts after the five characters of "ucl::". ParseArguments sets close to the index
  // of the closing bracket, so next = close + 1 lands just past '>'.
  size_t position = code.find("ucl::");
  while (position != std::string::npos) {
    const std::string name = GetNextWord(code, position + 5);
    size_t next = position + 5 + name.size();
    std::vector<std::string> template_args;
    std::vector<std::string> args;
    size_t close = 0;
    if (next < code.size() && code[next] == '<') {
      absl::Status status = ParseArguments(code, next, &close, &template_args);
      if (!status.ok()) return status;
      next = close + 1;
    }
    // The '(' must follow the name or its template list directly, with no space between.
    if (next >= code.size() || code[next] != '(') {
      return absl::NotFoundError(absl::StrCat("Expected '(' after ucl::", name,
                                              " call."));
    }
    absl::Status status = ParseArguments(code, next, &close, &args);
    if (!status.ok()) return status;
    std::string result;
    status =
        PerformSystemFunction(gpu_info, name, args, template_args, &result);
    if (!status.ok()) return status;
    // Replaces everything from "ucl::" through the closing ')': with position 10 and close 30,
    // that is 21 characters.
    code.replace(position, close + 1 - position, result);
    position = code.find("ucl::", position);
  }
  return code;
}

// Gives the raw bit pattern of a float, so shader outputs can be compared bit for bit.
uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Builds GPU info from a device description string for the given API, llvmpipe by default.
GpuInfo Glsl(GpuApi api, const std::string& device = "llvmpipe") {
  GpuInfo info;
  GetGpuInfoFromDeviceDescription(device, api, &info);
  return info;
}

class GlslRunTest : public ::testing::Test {
 protected:
  // One probe serves the whole suite; if creation fails, probe_ stays null, and ExpectOnBoth
  // asserts against that.
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
    ASSERT_TRUE(probe.ok()) << probe.status();
    // release hands ownership to the static raw pointer, which TearDownTestSuite deletes.
    probe_ = probe->release();
  }
  static void TearDownTestSuite() {
    delete probe_;
    probe_ = nullptr;
  }

  // Expands `body` for the GPU's interface (Vulkan or OpenGL ES; both when
  // `device` is used for both) and checks the output of both devices.
  void ExpectOnBoth(const std::string& device, GlslProgram program,
                    const std::vector<uint32_t>& expected) {
    ASSERT_NE(probe_, nullptr);
    // program.body is overwritten with each API's expansion, so the dialect text is kept and each
    // pass expands from it.
    const std::string dialect_body = program.body;
    // The prelude is prepended once, before the loop, so both APIs compile the same declarations.
    program.declarations = kPrelude + program.declarations;
    program.output_words = expected.size();
    for (GpuApi api : {GpuApi::kVulkan, GpuApi::kOpenGl}) {
      SCOPED_TRACE(api == GpuApi::kVulkan ? "lavapipe" : "llvmpipe");
      // Each API gets its own expansion, because the GPU info given to the system functions
      // differs.
      absl::StatusOr<std::string> body = Expand(Glsl(api, device), dialect_body);
      ASSERT_TRUE(body.ok()) << body.status();
      program.body = *body;
      absl::StatusOr<std::vector<uint32_t>> output =
          api == GpuApi::kVulkan ? probe_->RunOnVulkan(program)
                                 : probe_->RunOnGles(program);
      ASSERT_TRUE(output.ok()) << output.status();
      EXPECT_EQ(*output, expected) << program.body;
    }
  }

  // Shared by every test of the suite and set only in SetUpTestSuite.
  static GlslProbe* probe_;
};

GlslProbe* GlslRunTest::probe_ = nullptr;

TEST_F(GlslRunTest, IndexFunctions) {
  GlslProgram program;
  // Local size 2×3×1 with 2×1×2 groups (unset counts staying 1, as the expected values show) makes
  // a 4×3×2 grid; each invocation writes 8 words at ((z·3 + y)·4 + x)·8.
  program.local_size[0] = 2;
  program.local_size[1] = 3;
  program.groups[0] = 2;
  program.groups[2] = 2;
  program.body = R"(
  int x = ucl::GetGlobalId<0>();
  int y = ucl::GetGlobalId<1>();
  int z = ucl::GetGlobalId<2>();
  int slot = ((z * 3 + y) * 4 + x) * 8;
  out_words[slot + 0] = uint(x);
  out_words[slot + 1] = uint(y);
  out_words[slot + 2] = uint(z);
  out_words[slot + 3] = uint(ucl::GetLocalId<0>() + 10 * ucl::GetLocalId<1>());
  out_words[slot + 4] = uint(ucl::GetGroupId<0>());
  out_words[slot + 5] = uint(ucl::GetGroupId<2>());
  out_words[slot + 6] = uint(ucl::GetGroupSize<0>() * 10 + ucl::GetGroupSize<1>());
  out_words[slot + 7] = uint(ucl::GetGroupSize<2>());)";
  // Expected: local x is x % 2, group x is x / 2, and the group sizes give 2·10 + 3 = 23 and 1.
  std::vector<uint32_t> expected(4 * 3 * 2 * 8);
  for (uint32_t z = 0; z < 2; ++z) {
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 4; ++x) {
        uint32_t* slot = &expected[((z * 3 + y) * 4 + x) * 8];
        slot[0] = x;
        slot[1] = y;
        slot[2] = z;
        slot[3] = x % 2 + 10 * y;
        slot[4] = x / 2;
        slot[5] = z;
        slot[6] = 23;
        slot[7] = 1;
      }
    }
  }
  ExpectOnBoth("llvmpipe", program, expected);
}

TEST_F(GlslRunTest, InitConvertAndReinterpret) {
  GlslProgram program;
  // Inputs: the bits of a float, -7 as a two's-complement word, and a raw pattern that must come
  // back unchanged.
  program.input = {Bits(-6.5f), static_cast<uint32_t>(-7), 0x40490FDBu};
  program.body = R"(
  float4 a = ucl::Init<float4>(1.5f, -2.75f, 3.25f, 0.0f);
  float4 s = ucl::Init<float4>(0.5f);
  int4 b = ucl::Convert<int4>(a);
  bool4 nz = ucl::Convert<bool4>(a);
  float f = ucl::Reinterpret<uint, float>(in_words[0]);
  int i = int(in_words[1]);
  float pi = ucl::Reinterpret<int, float>(int(in_words[2]));
  out_words[0] = ucl::Reinterpret<float, uint>(a.y + s.w);
  out_words[1] = uint(b.x);
  out_words[2] = uint(b.y);
  out_words[3] = uint(b.z);
  out_words[4] = uint(nz.x) + 2u * uint(nz.y) + 4u * uint(nz.w);
  out_words[5] = ucl::Reinterpret<float, uint>(ucl::Convert<float>(i) + f);
  out_words[6] = uint(ucl::Reinterpret<float, int>(pi));
  out_words[7] = ucl::Convert<uint>(ucl::Init<int2>(5, 9).y);)";
  // bool4 is not a prelude name: the dialect's Convert spells bvec4 itself.
  program.body = absl::StrReplaceAll(program.body, {{"bool4 nz", "bvec4 nz"}});
  // a.y + s.w = -2.75 + 0.5 = -2.25; int conversion truncates 1.5, -2.75, 3.25 to 1, -2, 3;
  // nonzero x, y and zero w give 1 + 2 = 3; -7 + -6.5 = -13.5; the third word round-trips; the
  // int2 y is 9.
  ExpectOnBoth("llvmpipe", program,
               {Bits(-2.25f), 1u, static_cast<uint32_t>(-2), 3u, 3u,
                Bits(-13.5f), 0x40490FDBu, 9u});
}

// The sixteen fields, least significant first, of 32-bit words.
std::vector<uint32_t> Fields(const std::vector<uint32_t>& words, int bits,
                             int fields_per_word) {
  // Takes fields_per_word fields of `bits` bits from each word, low bits first:
  // Fields({0x12345678}, 8, 4) gives 0x78, 0x56, 0x34, 0x12. bits must stay below 32 for the mask
  // shift.
  std::vector<uint32_t> fields;
  for (uint32_t word : words) {
    for (int k = 0; k < fields_per_word; ++k) {
      fields.push_back((word >> (k * bits)) & ((1u << bits) - 1));
    }
  }
  return fields;
}

TEST_F(GlslRunTest, UnpackFunctionsInEveryForm) {
  const std::vector<uint32_t> words = {0xF3A50C81u, 0x12345678u, 0x9ABCDEF0u,
                                       0x0FEDCBA9u};
  struct Case {
    const char* name;
    const char* source;  // GLSL of the packed source from in_words
    std::vector<uint32_t> fields;
  };
  // Each case yields 16 fields: 8-bit fields from four words, 4-bit from two, 2-bit from one. The
  // 16-bit and 8-bit sources split the same words into lanes, so they expect the same fields as
  // the whole words.
  const std::vector<Case> cases = {
      {"U32x4ToU8x16AsVec4x4",
       "uvec4(in_words[0], in_words[1], in_words[2], in_words[3])",
       Fields(words, 8, 4)},
      {"U32x2ToU4x16AsVec4x4", "uvec2(in_words[0], in_words[1])",
       Fields({words[0], words[1]}, 4, 8)},
      {"U32x1ToU2x16AsVec4x4", "in_words[0]", Fields({words[0]}, 2, 16)},
      {"U16x4ToU4x16AsVec4x4",
       "uvec4(in_words[0] & 0xFFFFu, in_words[0] >> 16u, in_words[1] & "
       "0xFFFFu, in_words[1] >> 16u)",
       Fields({words[0], words[1]}, 4, 8)},
      {"U8x4ToU2x16AsVec4x4",
       "uvec4(in_words[0] & 255u, (in_words[0] >> 8u) & 255u, (in_words[0] "
       ">> 16u) & 255u, in_words[0] >> 24u)",
       Fields({words[0]}, 2, 16)},
  };
  // The integer forms, the vector forms (Intel; U8x4 always) and the
  // floating-point form of Apple GPUs for half results.
  for (const char* device : {"llvmpipe", "Intel(R) Arc A770", "Apple M1"}) {
    for (const char* type : {"float", "half"}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(absl::StrCat(device, " ", type, " ", c.name));
        GlslProgram program;
        program.input = words;
        // SRC stands for the packed source in the call; results a, b, c, d go to out_words 0–3,
        // 4–7, 8–11, 12–15 in lane order.
        program.body = absl::StrCat(
            "  uvec4 w4 = uvec4(0u);\n", "  ", type, "4 a;\n  ", type,
            "4 b;\n  ", type, "4 c;\n  ", type, "4 d;\n",
            "  #define SRC ", c.source, "\n", "  ucl::", c.name, "<", type,
            ">(SRC, a, b, c, d);\n",
            "  for (int i = 0; i < 4; ++i) {\n"
            "    out_words[i] = uint(a[i]);\n"
            "    out_words[4 + i] = uint(b[i]);\n"
            "    out_words[8 + i] = uint(c[i]);\n"
            "    out_words[12 + i] = uint(d[i]);\n"
            "  }");
        // The device name decides which form the expansion produces, on both APIs.
        ExpectOnBoth(device, program, c.fields);
      }
    }
  }
}

TEST_F(GlslRunTest, PackedHalfReads) {
  const std::vector<float> values = {0.5f,  -1.25f, 3.0f, 1024.0f,
                                     -0.0f, 7.75f,  0.1f, -65504.0f};
  std::vector<uint32_t> words;
  // Two halves per word, with the even-indexed value in the low 16 bits.
  for (size_t i = 0; i < values.size(); i += 2) {
    words.push_back(half::FloatToBits(values[i]) |
                    (static_cast<uint32_t>(half::FloatToBits(values[i + 1]))
                     << 16));
  }
  std::vector<uint32_t> expected;
  // Reads widen to float, so the expected bits are those of each value after rounding to half, as
  // with 0.1f.
  for (float v : values) expected.push_back(Bits(half(v)));

  struct Case {
    int element_size;
    MemoryType memory;
    // GLSL filling the local array "buffer" from in_words.
    const char* fill;
    std::string selector;
    std::vector<std::string> args;
  };
  // Element size 4 is read as a uvec2 per element from global memory, but as one uvec4 holding two
  // elements from constant memory. Element size 16 fills both uvec8 halves with the same words, so
  // 16 values come back as the eight values twice.
  for (const Case& c : std::vector<Case>{
           {4, MemoryType::GLOBAL,
            "  uvec2 buffer[2];\n"
            "  buffer[0] = uvec2(in_words[0], in_words[1]);\n"
            "  buffer[1] = uvec2(in_words[2], in_words[3]);\n",
            "Read", {"k"}},
           {4, MemoryType::CONSTANT,
            "  uvec4 buffer[1];\n"
            "  buffer[0] = uvec4(in_words[0], in_words[1], in_words[2], "
            "in_words[3]);\n",
            "Read", {"k"}},
           {16, MemoryType::GLOBAL,
            "  uvec8 buffer[1];\n"
            "  buffer[0].a = uvec4(in_words[0], in_words[1], in_words[2], "
            "in_words[3]);\n"
            "  buffer[0].b = uvec4(in_words[0], in_words[1], in_words[2], "
            "in_words[3]);\n",
            "Read", {"0"}},
           {16, MemoryType::GLOBAL,
            "  uvec8 buffer[1];\n"
            "  buffer[0].a = uvec4(in_words[0], in_words[1], in_words[2], "
            "in_words[3]);\n"
            "  buffer[0].b = uvec4(in_words[0], in_words[1], in_words[2], "
            "in_words[3]);\n",
            "ReadVec16AsVec4x4", {"r0", "r1", "r2", "r3", "0"}},
       }) {
    SCOPED_TRACE(absl::StrCat(c.selector, " of element size ", c.element_size,
                              " in memory ", static_cast<int>(c.memory)));
    BufferDescriptor desc;
    desc.element_type = DataType::FLOAT16;
    desc.element_size = c.element_size;
    desc.memory_type = c.memory;
    std::string read;
    // The selector expands with "float" as its template type, giving the read expression.
    ASSERT_TRUE(desc.PerformSelector(Glsl(GpuApi::kVulkan), c.selector, c.args,
                                     {"float"}, &read)
                    .ok());
    // As the kernel assembly qualifies the resource name ("buffer" is a
    // GLSL keyword).
    read = absl::StrReplaceAll(read, {{"buffer[", "weights_buffer["}});
    GlslProgram program;
    program.input = words;
    const std::string fill =
        absl::StrReplaceAll(c.fill, {{"buffer[", "weights_buffer["}});
    std::vector<uint32_t> want;
    // Reads elements 0 and 1, four floats each, covering all eight values.
    if (c.element_size == 4) {
      // Element k is the 4-vector of values 4k to 4k + 3.
      program.body = absl::StrCat(
          fill, "  for (int k = 0; k < 2; ++k) {\n    vec4 v = ", read,
          ";\n    for (int i = 0; i < 4; ++i) out_words[4 * k + i] = "
          "floatBitsToUint(v[i]);\n  }");
      want = expected;
    } else if (c.selector == "Read") {
      program.body = absl::StrCat(
          fill, "  mat4x4 m = ", read,
          ";\n  for (int j = 0; j < 4; ++j) for (int i = 0; i < 4; ++i) "
          "out_words[4 * j + i] = floatBitsToUint(m[j][i]);");
      want = expected;
      want.insert(want.end(), expected.begin(), expected.end());
    } else {
      // ReadVec16AsVec4x4 assigns the four vectors named in args instead of yielding a value.
      program.body = absl::StrCat(
          fill, "  vec4 r0; vec4 r1; vec4 r2; vec4 r3;\n", read,
          "\n  vec4 r[4] = vec4[](r0, r1, r2, r3);\n"
          "  for (int j = 0; j < 4; ++j) for (int i = 0; i < 4; ++i) "
          "out_words[4 * j + i] = floatBitsToUint(r[j][i]);");
      want = expected;
      want.insert(want.end(), expected.begin(), expected.end());
    }
    ExpectOnBoth("llvmpipe", program, want);
  }
}

TEST_F(GlslRunTest, InlinedConstantsReadBackBitExact) {
  const std::vector<float> values = {0.1f, 1.0f / 3.0f, 1.2345678e-7f,
                                     3.4e38f, 1e-30f, -0.0f};
  // Builds a constant buffer of scalars with the kernel_global_space attribute, data stored in
  // little-endian bytes and size equal to the byte count.
  auto make_args = [&](DataType type, const std::vector<float>& data) {
    auto buffer = std::make_unique<BufferDescriptor>();
    buffer->element_type = type;
    buffer->element_size = 1;
    buffer->memory_type = MemoryType::CONSTANT;
    buffer->attributes = {"kernel_global_space"};
    for (float v : data) {
      if (type == DataType::FLOAT16) {
        const uint16_t bits = half::FloatToBits(v);
        // Low byte first, matching the float32 branch.
        buffer->data.push_back(bits & 0xFF);
        buffer->data.push_back(bits >> 8);
      } else {
        const uint32_t bits = Bits(v);
        for (int i = 0; i < 4; ++i) buffer->data.push_back(bits >> (8 * i));
      }
    }
    buffer->size = static_cast<int>(buffer->data.size());
    Arguments args;
    args.AddObject("weights", std::move(buffer));
    return args;
  };
  // The kernel reads the inlined array under its resolved resource name.
  const std::string body = absl::StrCat(
      "  for (int i = 0; i < ", values.size(),
      "; ++i) out_words[i] = floatBitsToUint(float(weights_buffer[i]));");
  std::vector<uint32_t> expected;
  for (float v : values) expected.push_back(Bits(v));
  for (GpuApi api : {GpuApi::kVulkan, GpuApi::kOpenGl}) {
    Arguments args = make_args(DataType::FLOAT32, values);
    std::string code;
    // Compile writes the declarations with the data inlined as the array the body reads.
    ASSERT_TRUE(args.Compile(Glsl(api), &code).ok());
    GlslProgram program;
    program.declarations = code;
    program.body = body;
    program.output_words = values.size();
    absl::StatusOr<std::vector<uint32_t>> output =
        api == GpuApi::kVulkan ? probe_->RunOnVulkan(program)
                               : probe_->RunOnGles(program);
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_EQ(*output, expected) << code;
  }

  // float16 with explicit 16-bit arithmetic, on the device that has it.
  if (!probe_->SupportsExplicitFp16OnVulkan()) {
    GTEST_SKIP() << "The Vulkan device has no float16 arithmetic";
  }
  const std::vector<float> halves = {0.1f, 1.0f / 3.0f, 65504.0f,
                                     6.1035156e-05f, -0.0f, -1.5f};
  GpuInfo fp16 = Glsl(GpuApi::kVulkan);
  // These two extensions enable the explicit fp16 path.
  fp16.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                 "VK_KHR_shader_float16_int8"};
  Arguments args = make_args(DataType::FLOAT16, halves);
  std::string code;
  ASSERT_TRUE(args.Compile(fp16, &code).ok());
  // The inlined half constants must be written as literals with GLSL's "hf" suffix.
  ASSERT_NE(code.find("hf"), std::string::npos) << code;
  GlslProgram program;
  program.declarations = code;
  program.body = body;
  program.output_words = halves.size();
  absl::StatusOr<std::vector<uint32_t>> output =
      probe_->RunOnVulkan(program, /*explicit_fp16=*/true);
  ASSERT_TRUE(output.ok()) << output.status();
  std::vector<uint32_t> expected_halves;
  // The shader widens each half to float, so the expected bits come from each value rounded to
  // half.
  for (float v : halves) expected_halves.push_back(Bits(half(v)));
  EXPECT_EQ(*output, expected_halves) << code;
}

TEST_F(GlslRunTest, ProbeReportsCompileErrors) {
  GlslProgram program;
  // An undefined name must fail compilation on both APIs with kInvalidArgument and a "does not
  // compile" message, instead of producing output.
  program.body = "  out_words[0] = undefined_name;";
  const absl::StatusOr<std::vector<uint32_t>> vulkan =
      probe_->RunOnVulkan(program);
  EXPECT_EQ(vulkan.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_NE(vulkan.status().message().find("does not compile"),
            std::string::npos);
  const absl::StatusOr<std::vector<uint32_t>> gles = probe_->RunOnGles(program);
  EXPECT_EQ(gles.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_NE(gles.status().message().find("does not compile"),
            std::string::npos);
}

}  // namespace
}  // namespace sorvane
