// The generated text through the Vulkan GLSL compiler, behind both prologues
// the shader compiler puts in front of it.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "delegates/gpu/vulkan/compiler/shader_codegen.h"
#include "gtest/gtest.h"
#include "sorvane/testing/glsl_probe.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::sorvane::testing::GlslProbe;

// The second prologue adds only the subgroup extension line; every generated text must compile
// behind each one.
constexpr const char* kPrologues[] = {
    "#version 450\nlayout(local_size_x_id = 0, local_size_y_id = 1, "
    "local_size_z_id = 2) in;\n",
    "#version 450\nlayout(local_size_x_id = 0, local_size_y_id = 1, "
    "local_size_z_id = 2) in;\n"
    "#extension GL_KHR_shader_subgroup_arithmetic: enable\n",
};

// The binding stays at its default here; ExpectCompiles numbers the bindings.
Object GlslObject(ObjectType type, DataType data_type, AccessType access,
                  ObjectSize size) {
  Object object;
  object.object_type = type;
  object.data_type = data_type;
  object.access = access;
  object.size = size;
  return object;
}

// Numbers the bindings as the compiler does, builds, and compiles the text
// behind each prologue.
void ExpectCompiles(const CompilationOptions& options,
                    CompiledNodeAttributes attr,
                    GpuVendor vendor = GpuVendor::kUnknown) {
  // Bindings are numbered in a single sequence: inputs, then outputs, then the node's objects. For
  // 3 inputs, 3 outputs and 1 object, that gives inputs 0 to 2, outputs 3 to 5 and the object 6.
  uint32_t binding = 0;
  for (Object& object : attr.inputs) object.binding = binding++;
  for (Object& object : attr.outputs) object.binding = binding++;
  for (auto& [name, object] : attr.code.objects) object.binding = binding++;
  GpuInfo gpu_info;
  gpu_info.vendor = vendor;
  ShaderCode code;
  const absl::Status built =
      ShaderCodegen(options, gpu_info).Build(std::move(attr), &code);
  // ASSERT stops before any compile attempt, so a failed Build is reported once with its status.
  ASSERT_TRUE(built.ok()) << built;
  for (const char* prologue : kPrologues) {
    const absl::Status compiled =
        GlslProbe::CompileForVulkan(absl::StrCat(prologue, code.source_code));
    EXPECT_TRUE(compiled.ok()) << compiled;
  }
}

// Push constants are always on here, and precision loss is left at its default.
CompilationOptions Options(bool inline_parameters, bool sampler_textures) {
  CompilationOptions options;
  options.inline_parameters = inline_parameters;
  options.push_constant_parameters = true;
  options.sampler_textures = sampler_textures;
  return options;
}

// Float32 and float16 buffers of every size, each read with every index
// count it takes, and written with expressions.
TEST(ShaderCodegenGlslTest, BuffersOfEachSizeAndPrecisionCompile) {
  // The two passes build 6 inputs, 6 outputs and 2 scratch objects in a single node. first is 0
  // for FLOAT32 and 3 for FLOAT16.
  CompiledNodeAttributes attr;
  const ObjectSize sizes[] = {size_t{64}, Vec2<uint32_t>(8, 8),
                              Vec3<uint32_t>(4, 4, 4)};
  for (DataType data_type : {DataType::FLOAT32, DataType::FLOAT16}) {
    const int first = static_cast<int>(attr.inputs.size());
    for (const ObjectSize& size : sizes) {
      attr.inputs.push_back(
          GlslObject(ObjectType::BUFFER, data_type, AccessType::READ, size));
      attr.outputs.push_back(
          GlslObject(ObjectType::BUFFER, data_type, AccessType::WRITE, size));
    }
    // Naming each scratch object after its data type keeps the two names distinct.
    const std::string scratch = absl::StrCat("scratch_", ToString(data_type));
    attr.code.objects.emplace_back(
        scratch, GlslObject(ObjectType::BUFFER, data_type,
                            AccessType::READ_WRITE, Vec3<uint32_t>(2, 2, 2)));
    // The positional arguments are %1$d = first, %2$d = first + 1, %3$d = first + 2 and %4$s = the
    // scratch name. So the 64-element buffer is read with one index, the 8x8 one with one and two,
    // and the 4x4x4 one with one and three.
    absl::StrAppendFormat(
        &attr.code.source_code,
        "  {\n"
        "    vec4 a = $input_data_%1$d[gid.x]$ + $input_data_%2$d[gid.x]$ +\n"
        "        $input_data_%2$d[gid.x, gid.y]$ +\n"
        "        $input_data_%3$d[gid.z]$ +\n"
        "        $input_data_%3$d[gid.x, gid.y, gid.z]$;\n"
        "    $output_data_%1$d[gid.x] = a$;\n"
        "    $output_data_%2$d[gid.x, gid.y] = a + value_%2$d$;\n"
        "    $output_data_%3$d[gid.x, gid.y, gid.z] = 2.0 * a - value_0$;\n"
        "    $output_data_%3$d[0] = a$;\n"
        "    vec4 s = $%4$s[0]$;\n"
        "    $%4$s[gid.x, gid.y, gid.z] = s + a$;\n"
        "  }\n",
        first, first + 1, first + 2, scratch);
  }
  attr.code.workload = Vec3<uint32_t>(4, 4, 4);
  // The same node is built three times: with the default vendor, with Mali, and with inlined
  // parameters. The first two calls take copies and the last one takes the node itself.
  ExpectCompiles(Options(false, false), attr);
  ExpectCompiles(Options(false, false), attr, GpuVendor::kMali);
  ExpectCompiles(Options(true, false), std::move(attr));
}

// Each element type a texture holds, sampled and as storage images, 2-D and
// arrays, read-only, write-only and read-write.
TEST(ShaderCodegenGlslTest, TexturesOfEachTypeCompile) {
  // Each data type is paired with the GLSL constructor used for the value it stores. The float
  // types and BOOL store vec4, signed integers ivec4 and unsigned integers uvec4.
  struct Type {
    DataType data_type;
    const char* vector;
  };
  // Each mode starts from a fresh node, so bindings and input numbers restart at 0.
  for (bool sampler_textures : {false, true}) {
    SCOPED_TRACE(sampler_textures ? "samplers" : "images");
    CompiledNodeAttributes attr;
    for (const Type& type :
         {Type{DataType::FLOAT32, "vec4"}, Type{DataType::FLOAT16, "vec4"},
          Type{DataType::BOOL, "vec4"}, Type{DataType::INT32, "ivec4"},
          Type{DataType::INT16, "ivec4"}, Type{DataType::UINT32, "uvec4"},
          Type{DataType::UINT16, "uvec4"}}) {
      // Every type adds 3 inputs and 2 outputs, so in runs 0, 3, 6 and so on and out runs 0, 2, 4
      // and so on. The seven types give 21 inputs and 14 outputs.
      const int in = static_cast<int>(attr.inputs.size());
      const int out = static_cast<int>(attr.outputs.size());
      const ObjectType texture = ObjectType::TEXTURE;
      attr.inputs.push_back(
          GlslObject(texture, type.data_type, AccessType::READ, size_t{16}));
      attr.inputs.push_back(GlslObject(texture, type.data_type,
                                       AccessType::READ, Vec2<uint32_t>(4, 4)));
      attr.inputs.push_back(GlslObject(
          texture, type.data_type, AccessType::READ, Vec3<uint32_t>(4, 4, 2)));
      attr.outputs.push_back(GlslObject(
          texture, type.data_type, AccessType::WRITE, Vec2<uint32_t>(4, 4)));
      attr.outputs.push_back(GlslObject(texture, type.data_type,
                                        AccessType::READ_WRITE,
                                        Vec3<uint32_t>(4, 4, 2)));
      // The second output is READ_WRITE and is read back before it is stored; this is the only
      // output read here.
      absl::StrAppendFormat(
          &attr.code.source_code,
          "  {\n"
          "    vec4 a = vec4($input_data_%1$d[gid.x]$) +\n"
          "        vec4($input_data_%2$d[gid.x, gid.y]$) +\n"
          "        vec4($input_data_%3$d[gid.x, gid.y, gid.z]$) +\n"
          "        vec4($output_data_%5$d[gid.x, gid.y, gid.z]$);\n"
          "    $output_data_%4$d[gid.x, gid.y] = %6$s(a)$;\n"
          "    $output_data_%5$d[gid.x, gid.y, gid.z] = %6$s(a)$;\n"
          "  }\n",
          in, in + 1, in + 2, out, out + 1, type.vector);
    }
    attr.code.workload = Vec3<uint32_t>(4, 4, 2);
    ExpectCompiles(Options(false, sampler_textures), std::move(attr));
  }
}

// Parameters of every kind, pushed, specialized and inlined; the
// work-group-sized and sized shared arrays.
TEST(ShaderCodegenGlslTest, ParametersAndSharedArraysCompile) {
  // Infinite and very large or very small float values have to come out as valid GLSL both as
  // pushed values and as inlined constants.
  const float inf = std::numeric_limits<float>::infinity();
  for (bool inline_parameters : {false, true}) {
    SCOPED_TRACE(inline_parameters ? "inlined" : "push constants");
    CompiledNodeAttributes attr;
    attr.inputs.push_back(GlslObject(ObjectType::BUFFER, DataType::FLOAT32,
                                     AccessType::READ,
                                     Vec3<uint32_t>(4, 4, 1)));
    attr.outputs.push_back(GlslObject(ObjectType::BUFFER, DataType::FLOAT32,
                                      AccessType::WRITE,
                                      Vec3<uint32_t>(4, 4, 1)));
    // These cover int, uint and float scalars, two- and four-component vectors, and arrays of vec2
    // and vec4 elements.
    attr.code.parameters = {
        {"i", int32_t{-3}},
        {"u", uint32_t{7}},
        {"f", 1e-10f},
        {"i2", Vec2<int32_t>(1, -2)},
        {"i4", Vec4<int32_t>(1, 2, 3, 4)},
        {"u4", Vec4<uint32_t>(1, 2, 3, 4)},
        {"f2", Vec2<float>(0.5f, -inf)},
        {"f4", Vec4<float>(0.1f, 2, 3e9f, 4)},
        {"offsets", std::vector<Vec2<int32_t>>{{0, 1}, {1, 0}, {1, 1}}},
        {"weights", std::vector<Vec4<float>>{{1, 2, 3, 4}, {inf, 0, 0, 1}}},
    };
    // Having any shared variable makes Build omit the early-return bounds check, so every
    // invocation reaches the barrier() in the source below.
    attr.code.shared_variables = {
        {"sh_group", std::vector<Vec4<float>>()},
        {"sh_sized", std::vector<Vec2<int32_t>>(16)},
        {"sh_one", 0.0f},
    };
    attr.code.input = IoMode::AUTO;
    attr.code.output = IoMode::AUTO;
    attr.code.workload = Vec3<uint32_t>(4, 4, 1);
    // Shared arrays are used by their plain names, while parameters go through placeholders,
    // including indexed and component forms such as "$offsets[0].y$" and "$f2.x$".
    attr.code.source_code =
        "  int local = int(gl_LocalInvocationIndex);\n"
        "  sh_group[local] = value_0;\n"
        "  sh_sized[local % 16] = $offsets[local % 3]$ + $i2$;\n"
        "  sh_one = $f$;\n"
        "  barrier();\n"
        "  value_0 = sh_group[0] * $f4$ + vec4($f2$, $f2.x$, $f4.w$) +\n"
        "      $weights[1]$ + vec4($i4$) + vec4($u4$) +\n"
        "      float($i$ + $i2.y$ + $offsets[0].y$ + sh_sized[0].x) +\n"
        "      float($u$ + $u4.z$) + sh_one;\n";
    // Sampler textures are on for both modes, and only inline_parameters varies.
    ExpectCompiles(Options(inline_parameters, true), std::move(attr));
  }
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
