/*
 * Checks the step that turns a kernel in the task dialect into a finished GLSL shader: the prelude
 * of type macros, the packing of scalar arguments into a block of vec4 fields, resource
 * declarations with descriptor sets per type, hoisting of local memory, and the version and
 * extension header. The scalar tests call GetActiveArguments before
 * ScalarArgumentsToStructWithVec4Fields, because only arguments found in the code get a slot.
 * Vulkan builds device info whose extension list alone switches fp16 and scalar block layout.
 * Resources builds a fixed mix of images and a constant buffer for the declaration tests.
 */
#include "sorvane/common/task/glsl_finishing.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The extension list is the only capability set here: the two 16-bit extensions when fp16 is set,
// then the scalar block layout extension appended after them, so scalar_block without fp16 yields
// a list holding only that one.
GpuInfo Vulkan(bool fp16, bool scalar_block = false) {
  GpuInfo info;
  info.gpu_api = GpuApi::kVulkan;
  if (fp16) {
    info.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                   "VK_KHR_shader_float16_int8"};
  }
  if (scalar_block) {
    info.vulkan_info.extensions.push_back("VK_EXT_scalar_block_layout");
  }
  return info;
}

TEST(GlslPreludeTest, HalfRowsFollowExplicitFp16) {
  const std::string with = GetGlslPrelude(true);
  const std::string without = GetGlslPrelude(false);
  // Both variants must split into the same 39 pieces on '\n', so switching between explicit and
  // mediump half types keeps the line count fixed.
  EXPECT_EQ(std::vector<std::string>(absl::StrSplit(with, '\n')).size(), 39u);
  EXPECT_EQ(std::vector<std::string>(absl::StrSplit(without, '\n')).size(),
            39u);
  EXPECT_THAT(with, StartsWith("precision highp int;\n#define MAIN_FUNCTION $1 "
                               "void main\n"));
  // Each explicit half row appears only in the fp16 variant.
  for (const char* row :
       {"#define half float16_t\n", "#define half2 f16vec2\n",
        "#define half3 f16vec3\n", "#define half4 f16vec4\n",
        "#define half8 f16mat4x2\n", "#define half16 f16mat4x4\n"}) {
    EXPECT_THAT(with, HasSubstr(row));
    EXPECT_THAT(without, Not(HasSubstr(row)));
  }
  // Without fp16, half4 and half16 map to mediump types, and uvec8 becomes a struct of two uvec4;
  // the three rows must sit consecutively in this order.
  EXPECT_THAT(without, HasSubstr("#define half4 mediump vec4\n"
                                 "struct uvec8 { uvec4 a; uvec4 b;};\n"
                                 "#define half16 mediump mat4x4\n"));
  // The mediump variant defines no half8 at all, not even under another spelling.
  EXPECT_THAT(without, Not(HasSubstr("half8")));
  // In the explicit variant, FLT16_cdef takes column 3 of the matrix.
  EXPECT_THAT(with, HasSubstr("#define FLT16_cdef(V) V[3]\n"));
}

TEST(GlslScalarBlockTest, FloatsAndHalvesShareVectorsIntegersStartNew) {
  Arguments args;
  args.AddFloat("a", 1.0f);
  args.AddFloat("b", 2.0f);
  args.AddFloat("c", 0.5f, DataType::FLOAT16);
  args.AddInt("n", -3);
  args.AddInt("unused", 9);
  // The tail holds near misses (args.a_y, xargs.a, args.a2) that must stay untouched, so only
  // whole names after "args." are rewritten.
  std::string code =
      "x = args.a + args.b * args.c; i = args.n; args.a_y; xargs.a; args.a2;";
  // This must run first: "unused" never appears in the code, so it gets no slot, which leaves four
  // slots.
  args.GetActiveArguments(code);
  const GlslScalarBlock block =
      ScalarArgumentsToStructWithVec4Fields(args, true, &code);
  // The half argument c lives in a float vec4 field, so its read is wrapped in a float16_t cast.
  EXPECT_EQ(code,
            "x = pcb.cmp_float4_0.x + pcb.cmp_float4_0.y * "
            "float16_t(pcb.cmp_float4_0.z); i = pcb.cmp_int4_1.x; args.a_y; "
            "xargs.a; args.a2;");
  // a, b and c fill offsets 0, 4 and 8 of cmp_float4_0, and the int n opens cmp_int4_1 at 16, so
  // two 16-byte fields give 32 bytes.
  ASSERT_EQ(block.slots.size(), 4u);
  EXPECT_EQ(block.slots[2].offset, 8u);
  EXPECT_EQ(block.slots[3].offset, 16u);
  EXPECT_EQ(block.size_in_bytes, 32u);
  // With binding -1, Vulkan gets a push_constant block; GLES 3.1 with binding 2 gets a std140
  // uniform block bound there.
  EXPECT_EQ(block.Declaration(GlslTarget::kVulkan, -1),
            "layout(push_constant) uniform PushConstantsBlock {\n"
            "  vec4 cmp_float4_0;\n  ivec4 cmp_int4_1;\n} pcb;");
  EXPECT_EQ(block.Declaration(GlslTarget::kGles31, 2),
            "layout(std140, binding = 2) uniform PushConstantsBlock {\n"
            "  vec4 cmp_float4_0;\n  ivec4 cmp_int4_1;\n} pcb;");
  // Bytes writes each value at its slot offset, and the half c is stored as a 32-bit float.
  const std::vector<uint8_t> bytes = block.Bytes(args);
  ASSERT_EQ(bytes.size(), 32u);
  float c;
  std::memcpy(&c, bytes.data() + 8, 4);
  EXPECT_EQ(c, 0.5f);
  int n;
  std::memcpy(&n, bytes.data() + 16, 4);
  EXPECT_EQ(n, -3);
}

TEST(GlslScalarBlockTest, VectorBoundaries) {
  // Four floats fill cmp_float4_0 exactly, so the uint opens field 1 at offset 16; a fifth float
  // spills into field 1, pushing the uint to field 2 at offset 32.
  for (int floats : {4, 5}) {
    Arguments args;
    std::string code;
    for (int i = 0; i < floats; ++i) {
      args.AddFloat("f" + std::to_string(i));
      code += " args.f" + std::to_string(i);
    }
    args.AddUint("u");
    code += " args.u";
    args.GetActiveArguments(code);
    const GlslScalarBlock block =
        ScalarArgumentsToStructWithVec4Fields(args, false, &code);
    EXPECT_EQ(block.slots.back().offset, floats == 4 ? 16u : 32u);
    EXPECT_THAT(code, HasSubstr(floats == 4 ? "pcb.cmp_uint4_1.x"
                                            : "pcb.cmp_uint4_2.x"));
  }
  // With no arguments and a null code pointer, the block is zero bytes and declares nothing.
  Arguments none;
  const GlslScalarBlock empty =
      ScalarArgumentsToStructWithVec4Fields(none, false, nullptr);
  EXPECT_EQ(empty.size_in_bytes, 0u);
  EXPECT_EQ(empty.Declaration(GlslTarget::kVulkan, -1), "");
}

// Builds a write-only fp16 image "out", read-only fp16 images "a" and "b", a read-write image
// "rw", and an fp16 constant buffer "weights" with element size 4 and element count 12.
GlslResources Resources() {
  GlslResources resources;
  GPUImage2DDescriptor written;
  written.data_type = DataType::FLOAT16;
  written.access_type = AccessType::WRITE;
  resources.images2d["out"] = written;
  GPUImage2DDescriptor read;
  read.data_type = DataType::FLOAT16;
  resources.images2d["a"] = read;
  resources.images2d["b"] = read;
  GPUImage2DDescriptor both;
  both.access_type = AccessType::READ_WRITE;
  resources.images2d["rw"] = both;
  GPUBufferDescriptor constant;
  constant.data_type = DataType::FLOAT16;
  constant.element_size = 4;
  constant.memory_type = MemoryType::CONSTANT;
  // 12 elements of 4 halves is 96 bytes, which is six uvec4 and gives weights[6] below.
  constant.attributes = {"12"};
  resources.buffers["weights"] = constant;
  return resources;
}

TEST(GlslDeclarationsTest, SetsInFirstUseOrderBindingsPerType) {
  GlslBindingLayout layout;
  absl::StatusOr<std::string> text =
      ToGlslArguments(Resources(), GlslTarget::kVulkan, false, &layout);
  ASSERT_TRUE(text.ok()) << text.status();
  // Each descriptor type gets its own set, numbered in the order shown: the storage image takes
  // set 0, the uniform buffer set 1, and both samplers share set 2 with bindings 0 and 1.
  EXPECT_EQ(*text,
            "layout(rgba16f, set = 0, binding = 0) writeonly uniform mediump "
            "image2D out;\n"
            "layout(std140, set = 1, binding = 0) uniform weights_ubo {\n"
            "  uvec4 weights[6];\n};\n"
            "layout(set = 2, binding = 0) uniform mediump sampler2D a;\n"
            "layout(set = 2, binding = 1) uniform mediump sampler2D b;\n");
  // set_types lists the descriptor type of each set index in that same order.
  EXPECT_THAT(layout.set_types(),
              ElementsAre(GlslDescriptorType::kStorageImage,
                          GlslDescriptorType::kUniformBuffer,
                          GlslDescriptorType::kCombinedImageSampler));

  GlslBindingLayout gles_layout;
  // GLES 3.1 declarations carry only binding numbers, with no set qualifiers.
  text = ToGlslArguments(Resources(), GlslTarget::kGles31, false, &gles_layout);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr("layout(binding = 1) uniform mediump sampler2D "
                               "b;\n"));
  EXPECT_THAT(*text, Not(HasSubstr("set =")));

  // Without the element-count attribute the constant buffer cannot be sized, and the call fails
  // with kInvalidArgument.
  GlslResources no_count = Resources();
  no_count.buffers["weights"].attributes.clear();
  GlslBindingLayout unused;
  EXPECT_EQ(ToGlslArguments(no_count, GlslTarget::kVulkan, false, &unused)
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
}

// Constant arrays are whole 16-byte vectors of the tightly packed data;
// the element count is the attribute GetGPUResources appends last.
TEST(GlslDeclarationsTest, ConstantArraysMatchTheUploadedData) {
  // member holds either the expected array line or the exact error message.
  struct Case {
    DataType type;
    int element_size;
    std::vector<std::string> attributes;
    const char* member;  // or the refusal
  };
  // The sizes round up to whole 16-byte vectors: 9 float32 scalars are 36 bytes, so 3 vec4; 5 fp16
  // elements of 4 are 40 bytes, so 3 uvec4; 17 fp16 scalars are 34 bytes, so 3; a count of 0 still
  // gives one vector. Only the last attribute is read as the count. Float32 of element size 2 is
  // refused, and a non-numeric last attribute gives no count.
  for (const Case& c : std::vector<Case>{
           {DataType::FLOAT32, 4, {"5"}, "  vec4 w[5];\n"},
           {DataType::FLOAT32, 1, {"9"}, "  vec4 w[3];\n"},
           {DataType::FLOAT32, 16, {"2"}, "  mat4x4 w[2];\n"},
           {DataType::INT32, 1, {"4"}, "  ivec4 w[1];\n"},
           {DataType::FLOAT16, 4, {"5"}, "  uvec4 w[3];\n"},
           {DataType::FLOAT16, 4, {"kernel_global_space", "5"},
            "  uvec4 w[3];\n"},
           {DataType::FLOAT16, 1, {"sub_group_uniform", "17"},
            "  uvec4 w[3];\n"},
           {DataType::FLOAT16, 1, {"0"}, "  uvec4 w[1];\n"},
           {DataType::FLOAT32, 2, {"4"},
            "Constant buffer w of float32 with element size 2 has no "
            "uniform-block layout matching its data; keep it in global "
            "memory"},
           {DataType::FLOAT16, 4, {"kernel_global_space"},
            "Constant buffer w has no element count"},
       }) {
    SCOPED_TRACE(c.member);
    GlslResources resources;
    GPUBufferDescriptor desc;
    desc.data_type = c.type;
    desc.element_size = c.element_size;
    desc.memory_type = MemoryType::CONSTANT;
    desc.attributes = c.attributes;
    resources.buffers["w"] = desc;
    // Both targets must yield the same member line or the same refusal.
    for (GlslTarget target : {GlslTarget::kVulkan, GlslTarget::kGles31}) {
      GlslBindingLayout layout;
      absl::StatusOr<std::string> text =
          ToGlslArguments(resources, target, /*explicit_fp16=*/true, &layout);
      if (!text.ok()) {
        EXPECT_EQ(text.status().message(), c.member);
        continue;
      }
      EXPECT_THAT(*text, HasSubstr(std::string("uniform w_ubo {\n") +
                                   c.member + "};\n"));
    }
  }
}

// Explicit half types are declared by one extension line, which the shader
// needs whenever it uses them: through a resource, a half scalar or its
// own half variables.
TEST(GlslShaderTest, HalfTypesBringTheArithmeticExtension) {
  const char* kExtension =
      "#extension GL_EXT_shader_explicit_arithmetic_types_float16";
  // Returns empty text on failure, so the match fails without dereferencing a bad result.
  const auto finish = [](const Arguments& args, const std::string& kernel) {
    absl::StatusOr<GlslShader> shader = FinishGlslShader(
        Vulkan(true), GlslTarget::kVulkan, args, Vec3<int>(8, 4, 1), kernel);
    EXPECT_TRUE(shader.ok()) << shader.status();
    return shader.ok() ? shader->text : "";
  };
  Arguments scalar;
  scalar.AddFloat("scale", 2.0f, DataType::FLOAT16);
  std::string code = "MAIN_FUNCTION($0) {\n  float x = args.scale;\n}\n";
  scalar.GetActiveArguments(code);
  EXPECT_THAT(finish(scalar, code), HasSubstr(kExtension));
  // Here no argument uses half; the kernel's own half4 variable alone must bring in the extension.
  EXPECT_THAT(finish(Arguments(), "MAIN_FUNCTION($0) {\n  half4 v;\n}\n"),
              HasSubstr(kExtension));
  // "halfway" merely contains "half", so the detection must match whole words only.
  EXPECT_THAT(finish(Arguments(), "MAIN_FUNCTION($0) {\n  int halfway;\n}\n"),
              Not(HasSubstr(kExtension)));
}

TEST(GlslLocalMemoryTest, HoistsBeforeTheMainFunction) {
  std::string code =
      "MAIN_FUNCTION($0) {\n  __local FLT4 weights_cache[64];\n  x = 1;\n}";
  // The __local declaration moves in front of MAIN_FUNCTION as "shared", and its indentation stays
  // behind in the body as "  \n".
  ASSERT_TRUE(MoveLocalMemToGlobalScope(&code).ok());
  EXPECT_EQ(code,
            "shared FLT4 weights_cache[64];\nMAIN_FUNCTION($0) {\n  \n  x = "
            "1;\n}");
  // Code without __local is left unchanged and still succeeds.
  std::string plain = "no local memory here";
  ASSERT_TRUE(MoveLocalMemToGlobalScope(&plain).ok());
  EXPECT_EQ(plain, "no local memory here");
  // A declaration with no closing semicolon is rejected.
  std::string open = "MAIN_FUNCTION($0) { __local float x";
  EXPECT_EQ(MoveLocalMemToGlobalScope(&open).message(),
            "Wrong local memory declaration.");
  // __local with no MAIN_FUNCTION to hoist above is rejected.
  std::string headless = "__local float x;";
  EXPECT_EQ(MoveLocalMemToGlobalScope(&headless).message(),
            "Can not find MAIN_FUNCTION.");
}

// A single write-only fp16 tensor in buffer storage, so the shader has a half resource.
Arguments HalfTensorArgs() {
  Arguments args;
  args.AddObjectRef(
      "dst_tensor", AccessType::WRITE,
      std::make_unique<TensorDescriptor>(
          DataType::FLOAT16, TensorStorageType::BUFFER, Layout::HWC));
  return args;
}

TEST(GlslShaderTest, VersionAndExtensionLines) {
  const std::string kernel = "MAIN_FUNCTION($0) {\n}\n";
  Arguments plain;
  absl::StatusOr<GlslShader> shader =
      FinishGlslShader(Vulkan(true, true), GlslTarget::kVulkan, plain,
                       Vec3<int>(8, 4, 1), kernel);
  ASSERT_TRUE(shader.ok()) << shader.status();
  // A device that has every extension but a shader that uses no half gets no extension lines: the
  // version is followed directly by the prelude.
  EXPECT_THAT(shader->text, StartsWith("#version 450\nprecision highp int;\n"));
  // On Vulkan the work-group size comes from specialization constants 0 to 2, and the kernel's
  // "$0" becomes empty.
  EXPECT_THAT(shader->text,
              HasSubstr("#define MAIN_FUNCTION layout(local_size_x_id = 0, "
                        "local_size_y_id = 1, local_size_z_id = 2) in; void "
                        "main\n"));
  EXPECT_THAT(shader->text, HasSubstr("\nMAIN_FUNCTION() {\n"));

  // With a half resource, the float16 arithmetic line comes before the 16-bit storage line.
  shader = FinishGlslShader(Vulkan(true), GlslTarget::kVulkan, HalfTensorArgs(),
                            Vec3<int>(8, 4, 1), kernel);
  ASSERT_TRUE(shader.ok());
  EXPECT_THAT(shader->text,
              StartsWith("#version 450\n#extension "
                         "GL_EXT_shader_explicit_arithmetic_types_float16 : "
                         "require\n#extension GL_EXT_shader_16bit_storage : "
                         "require\n precision highp int;\n"));
  // When the device has scalar block layout, its extension line comes first.
  shader = FinishGlslShader(Vulkan(true, true), GlslTarget::kVulkan,
                            HalfTensorArgs(), Vec3<int>(8, 4, 1), kernel);
  ASSERT_TRUE(shader.ok());
  EXPECT_THAT(shader->text,
              StartsWith("#version 450\n#extension "
                         "GL_EXT_scalar_block_layout : require\n#extension "
                         "GL_EXT_shader_explicit_arithmetic_types_float16"));

  // GLES 3.1 gets "310 es", no float16_t, the half tensor declared as a uvec2 array, and literal
  // local sizes taken from the work-group argument (8, 4, 2).
  shader = FinishGlslShader(Vulkan(true), GlslTarget::kGles31, HalfTensorArgs(),
                            Vec3<int>(8, 4, 2), kernel);
  ASSERT_TRUE(shader.ok());
  EXPECT_THAT(shader->text,
              StartsWith("#version 310 es\nprecision highp int;"));
  EXPECT_THAT(shader->text, Not(HasSubstr("float16_t")));
  EXPECT_THAT(shader->text, HasSubstr("uvec2 dst_tensor_buffer[];"));
  EXPECT_THAT(shader->text,
              HasSubstr("#define MAIN_FUNCTION layout(local_size_x = 8, "
                        "local_size_y = 4, local_size_z = 2) in; void main\n"));
}

}  // namespace
}  // namespace sorvane
