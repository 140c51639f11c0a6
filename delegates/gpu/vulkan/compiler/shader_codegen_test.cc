/*
 * Tests that ShaderCodegen turns one node's attributes into a full GLSL compute shader: buffer
 * declarations, specialization constants, a bounds check, the automatic load and store, and the
 * lists of parameters and objects handed to the pipeline. Each test starts from ReluNode, changes
 * one thing, and runs it through Build with push-constant parameters. The outputs are compared as
 * exact text or substrings, so any change to spacing or ordering in the generator shows up here.
 * The refusal test also checks that a failed build writes nothing to the caller's ShaderCode.
 */
#include "delegates/gpu/vulkan/compiler/shader_codegen.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Makes a buffer object with a fixed 4x4x1 size, whose reference is its own binding number. With
// this size the generated position index is x + 4 * (y + 4 * z) whenever the sizes are inlined.
Object Buffer(AccessType access, uint32_t binding,
              DataType data_type = DataType::FLOAT32) {
  Object object;
  object.object_type = ObjectType::BUFFER;
  object.data_type = data_type;
  object.access = access;
  object.binding = binding;
  object.size = Vec3<uint32_t>(4, 4, 1);
  object.object = ObjectRef(binding);
  return object;
}

// One input, one output, both loaded and stored by the generator.
CompiledNodeAttributes ReluNode() {
  // Input at binding 0 and output at binding 1 become input_data_0 and output_data_0 in the
  // generated text. The workload, workgroup and node index are values the generator only passes
  // through, so the tests compare them unchanged.
  CompiledNodeAttributes attr;
  attr.inputs.push_back(Buffer(AccessType::READ, 0));
  attr.outputs.push_back(Buffer(AccessType::WRITE, 1));
  attr.code.source_code = "  value_0 = max(value_0, vec4(0.0));\n";
  attr.code.input = IoMode::AUTO;
  attr.code.output = IoMode::AUTO;
  attr.code.workload = Vec3<uint32_t>(4, 4, 1);
  attr.code.workgroup = Vec3<uint32_t>(8, 4, 1);
  attr.node_indices = {7};
  return attr;
}

// Every test uses push-constant mode, so scalar parameters become specialization constants
// numbered from 3.
CompilationOptions PushConstantOptions() {
  CompilationOptions options;
  options.push_constant_parameters = true;
  return options;
}

// Builds with a default GpuInfo that has only the vendor set, and returns either the failing
// status or the finished code. The attributes are taken by value so that callers can pass a
// modified copy.
absl::StatusOr<ShaderCode> Build(const CompilationOptions& options,
                                 CompiledNodeAttributes attr,
                                 GpuVendor vendor = GpuVendor::kUnknown) {
  GpuInfo gpu_info;
  gpu_info.vendor = vendor;
  ShaderCode code;
  absl::Status status =
      ShaderCodegen(options, gpu_info).Build(std::move(attr), &code);
  if (!status.ok()) return status;
  return code;
}

// Keeps only the names, in order; the order is the one the pipeline builder fills constants in.
std::vector<std::string> ParameterNames(
    const std::vector<Variable>& variables) {
  std::vector<std::string> names;
  for (const Variable& variable : variables) names.push_back(variable.name);
  return names;
}

// Checks the whole text for the plain case: the seven size and workload parameters take constant
// ids 3 to 9 in ascending name order, and not in the order they were added.
TEST(ShaderCodegenTest, BuildsACompleteShader) {
  absl::StatusOr<ShaderCode> code = Build(PushConstantOptions(), ReluNode());
  ASSERT_TRUE(code.ok()) << code.status();
  EXPECT_EQ(code->source_code,
            "layout(std430) buffer;\n"
            "precision highp float;\n"
            "\n"
            "layout(binding = 0) readonly buffer B0 { vec4 data[]; } "
            "input_data_0;\n"
            "layout(binding = 1) writeonly buffer B1 { vec4 data[]; } "
            "output_data_0;\n"
            "\n"
            "layout(constant_id = 3) const int input_data_0_h = 0;\n"
            "layout(constant_id = 4) const int input_data_0_w = 0;\n"
            "layout(constant_id = 5) const int output_data_0_h = 0;\n"
            "layout(constant_id = 6) const int output_data_0_w = 0;\n"
            "layout(constant_id = 7) const int workload_x = 0;\n"
            "layout(constant_id = 8) const int workload_y = 0;\n"
            "layout(constant_id = 9) const int workload_z = 0;\n"
            "\n"
            "\n"
            "void main() {\n"
            "\n"
            "  ivec3 gid = ivec3(gl_GlobalInvocationID.xyz);\n"
            "  if (gid.x >= workload_x || gid.y >= workload_y || "
            "gid.z >= workload_z) {\n"
            "    return;\n"
            "  }\n"
            "  highp vec4 value_0 = input_data_0.data[gid.x + input_data_0_w "
            "* ( gid.y + input_data_0_h * ( gid.z))];\n"
            "  value_0 = max(value_0, vec4(0.0));\n"
            "  output_data_0.data[gid.x + output_data_0_w * ( gid.y + "
            "output_data_0_h * ( gid.z))] = value_0;\n"
            "}");
  // The parameter list must match the constant ids above one for one: input_data_0_h is id 3, and
  // so on up to workload_z at id 9.
  EXPECT_THAT(
      ParameterNames(code->parameters),
      ElementsAre("input_data_0_h", "input_data_0_w", "output_data_0_h",
                  "output_data_0_w", "workload_x", "workload_y", "workload_z"));
  // Objects keep their bindings, and the workload, workgroup and node index come back exactly as
  // ReluNode set them.
  ASSERT_EQ(code->objects.size(), 2u);
  EXPECT_EQ(code->objects[0].binding, 0u);
  EXPECT_EQ(code->objects[1].binding, 1u);
  EXPECT_EQ(code->workload, Vec3<uint32_t>(4, 4, 1));
  EXPECT_EQ(code->recommended_workgroup, Vec3<uint32_t>(8, 4, 1));
  EXPECT_THAT(code->node_indices, ElementsAre(7));
}

// A node with shared variables gets its shared declaration right before main, and there is no
// early return after the gid line.
TEST(ShaderCodegenTest, SharedVariablesDropTheBoundsCheck) {
  CompiledNodeAttributes attr = ReluNode();
  attr.code.shared_variables.push_back({"tile", std::vector<Vec4<float>>(64)});
  absl::StatusOr<ShaderCode> code = Build(PushConstantOptions(), attr);
  ASSERT_TRUE(code.ok()) << code.status();
  // The gid line is followed directly by the load, which shows that the whole if block was left
  // out.
  EXPECT_THAT(code->source_code,
              HasSubstr("\nshared highp vec4 tile[64];\n\nvoid main() {\n\n"
                        "  ivec3 gid = ivec3(gl_GlobalInvocationID.xyz);\n"
                        "  highp vec4 value_0 = "));
  EXPECT_THAT(code->source_code, Not(HasSubstr("return;")));
}

// With DECLARE_ONLY, each input gets a zero-filled value_N and nothing is loaded or stored. The
// body has to write the output itself through a placeholder.
TEST(ShaderCodegenTest, DeclareOnlyLeavesValuesToTheCode) {
  CompiledNodeAttributes attr = ReluNode();
  // A second input makes the generator declare value_1 as well as value_0.
  attr.inputs.push_back(Buffer(AccessType::READ, 2));
  attr.code.input = IoMode::DECLARE_ONLY;
  attr.code.output = IoMode::DECLARE_ONLY;
  attr.code.source_code = "  $output_data_0[gid.x] = value_1$;\n";
  absl::StatusOr<ShaderCode> code = Build(PushConstantOptions(), attr);
  ASSERT_TRUE(code.ok()) << code.status();
  // The text after the closing brace of the bounds check holds only the declarations and the
  // rewritten body line.
  EXPECT_THAT(code->source_code,
              HasSubstr("  }\n"
                        "  highp vec4 value_0 = vec4(0);\n"
                        "  highp vec4 value_1 = vec4(0);\n"
                        "  output_data_0.data[gid.x] = value_1;\n"
                        "}"));
  // No object was read by position: no size parameters.
  EXPECT_THAT(ParameterNames(code->parameters),
              ElementsAre("workload_x", "workload_y", "workload_z"));
}

// allow_precision_loss switches the default float precision from highp to mediump.
TEST(ShaderCodegenTest, PrecisionFollowsPrecisionLoss) {
  CompilationOptions options = PushConstantOptions();
  options.allow_precision_loss = true;
  absl::StatusOr<ShaderCode> code = Build(options, ReluNode());
  ASSERT_TRUE(code.ok()) << code.status();
  EXPECT_TRUE(absl::StartsWith(
      code->source_code, "layout(std430) buffer;\nprecision mediump float;\n"));
}

// In inline mode the scalar alpha, the workload and the object sizes all become literals. The
// array table becomes a const array declared at the top of main, and no parameters are left for
// the pipeline.
TEST(ShaderCodegenTest, InlinedParametersBecomeConstants) {
  CompilationOptions options = PushConstantOptions();
  options.inline_parameters = true;
  CompiledNodeAttributes attr = ReluNode();
  attr.code.parameters.push_back({"alpha", 0.25f});
  attr.code.parameters.push_back(
      {"table", std::vector<Vec4<float>>{{1, 2, 3, 4}}});
  attr.code.source_code =
      "  value_0 = max(value_0, $alpha$ * value_0) + $table[0]$;\n";
  absl::StatusOr<ShaderCode> code = Build(options, attr);
  ASSERT_TRUE(code.ok()) << code.status();
  // The const array line comes right after "void main() {" and before gid, and the workload bounds
  // 4, 4, 1 replace workload_x/y/z.
  EXPECT_THAT(code->source_code,
              HasSubstr("void main() {\n"
                        "const vec4 table[] = "
                        "vec4[1](vec4(1.0f,2.0f,3.0f,4.0f));\n"
                        "\n  ivec3 gid = ivec3(gl_GlobalInvocationID.xyz);\n"
                        "  if (gid.x >= 4 || gid.y >= 4 || gid.z >= 1) {\n"));
  // The object sizes 4 and 4 from Buffer replace input_data_0_w and input_data_0_h in the index.
  EXPECT_THAT(code->source_code,
              HasSubstr("input_data_0.data[gid.x + 4 * ( gid.y + 4 * ( "
                        "gid.z))]"));
  EXPECT_THAT(code->source_code,
              HasSubstr("value_0 = max(value_0, 0.25f * value_0) + table[0];"));
  // Inlining leaves nothing to be filled at run time.
  EXPECT_THAT(code->parameters, IsEmpty());
}

// Builds the same node twice, with parameters and extra objects added in opposite orders, and
// expects the same text. Equal inputs must give equal shader text, however they were registered.
TEST(ShaderCodegenTest, RegistrationOrderDoesNotChangeTheText) {
  CompilationOptions options = PushConstantOptions();
  options.inline_parameters = true;
  std::string texts[2];
  for (int order = 0; order < 2; ++order) {
    CompiledNodeAttributes attr = ReluNode();
    std::vector<Variable> parameters = {
        {"weights", std::vector<Vec4<float>>{{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"offsets", std::vector<Vec2<int32_t>>{{0, 1}, {1, 0}}},
        {"bias", std::vector<Vec4<float>>{{0.5f, 0, 0, 0}}},
    };
    // Extra objects are referred to by their given names in the body, next to the parameters.
    std::vector<std::pair<std::string, Object>> objects = {
        {"kernel", Buffer(AccessType::READ, 2)},
        {"bias_buffer", Buffer(AccessType::READ, 3)},
    };
    if (order == 1) {
      std::reverse(parameters.begin(), parameters.end());
      std::reverse(objects.begin(), objects.end());
    }
    attr.code.parameters = std::move(parameters);
    attr.code.objects = std::move(objects);
    attr.code.source_code =
        "  value_0 += $weights[1]$ + $bias[0]$ + $kernel[gid.x]$ + "
        "$bias_buffer[gid.x]$ + float($offsets[0].y$);\n";
    absl::StatusOr<ShaderCode> code = Build(options, std::move(attr));
    ASSERT_TRUE(code.ok()) << code.status();
    texts[order] = code->source_code;
  }
  // Equal text means declarations and constants are ordered by name and not by the order they were
  // added.
  EXPECT_EQ(texts[0], texts[1]);
}

// Each case breaks one input and expects a given status code and message. In every case the
// caller's ShaderCode must still hold "untouched".
TEST(ShaderCodegenTest, RefusesAndLeavesTheResultAlone) {
  // A null message means only the tail of the message is checked.
  struct Case {
    const char* what;
    void (*change)(CompiledNodeAttributes&);
    absl::StatusCode code;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"empty vector parameter",
            [](CompiledNodeAttributes& a) {
              a.code.parameters.push_back(
                  {"offsets", std::vector<Vec2<int32_t>>()});
            },
            absl::StatusCode::kInvalidArgument,
            "Empty uniform vector value \"offsets\""},
           {"object named like the first input",
            [](CompiledNodeAttributes& a) {
              a.code.objects.emplace_back("input_data_0",
                                          Buffer(AccessType::READ, 5));
            },
            absl::StatusCode::kAlreadyExists, "Object \"input_data_0\""},
           {"parameter named like a workload parameter",
            [](CompiledNodeAttributes& a) {
              a.code.parameters.push_back({"workload_x", int32_t{1}});
            },
            absl::StatusCode::kAlreadyExists,
            "Uniform parameter \"workload_x\""},
           {"two shared variables of one name",
            [](CompiledNodeAttributes& a) {
              a.code.shared_variables = {{"s", int32_t{0}}, {"s", 1.0f}};
            },
            absl::StatusCode::kAlreadyExists, "Shared variable \"s\""},
           {"parameter named like a shared variable",
            [](CompiledNodeAttributes& a) {
              a.code.shared_variables = {{"s", int32_t{0}}};
              a.code.parameters.push_back({"s", int32_t{1}});
            },
            absl::StatusCode::kAlreadyExists, "Uniform parameter \"s\""},
           {"64-bit integer buffer",
            [](CompiledNodeAttributes& a) {
              a.code.objects.emplace_back(
                  "weights", Buffer(AccessType::READ, 5, DataType::INT64));
            },
            absl::StatusCode::kInvalidArgument,
            "Object \"weights\" has data type int64 (11), which no GLSL "
            "buffer holds"},
           {"texture of bytes",
            [](CompiledNodeAttributes& a) {
              a.outputs[0].object_type = ObjectType::TEXTURE;
              a.outputs[0].data_type = DataType::UINT8;
            },
            absl::StatusCode::kInvalidArgument,
            "Object \"output_data_0\" has data type uint8 (4), which no GLSL "
            "texture holds"},
           {"sub-byte buffer",
            [](CompiledNodeAttributes& a) {
              a.inputs[0].data_type = DataType::INT4;
            },
            absl::StatusCode::kInvalidArgument,
            "Object \"input_data_0\" has data type int4 (13), which no GLSL "
            "buffer holds"},
           {"undecided object type",
            [](CompiledNodeAttributes& a) {
              a.inputs[0].object_type = ObjectType::UNKNOWN;
            },
            absl::StatusCode::kInvalidArgument,
            "Object \"input_data_0\" has no object type"},
           {"unknown placeholder",
            [](CompiledNodeAttributes& a) {
              a.code.source_code = "  value_0 *= $nothing$;\n";
            },
            absl::StatusCode::kNotFound,
            "Didn't find inline rewrite for '$nothing$'"},
           {"wrong number of indices",
            [](CompiledNodeAttributes& a) {
              a.code.source_code = "  value_0 = $input_data_0[1, 2]$;\n";
            },
            absl::StatusCode::kInternal, nullptr},
       }) {
    SCOPED_TRACE(c.what);
    CompiledNodeAttributes attr = ReluNode();
    // Every case starts from a fresh ReluNode, so a change made by one case never carries over to
    // the next.
    c.change(attr);
    GpuInfo gpu_info;
    ShaderCode code;
    // A marker that every refusal must leave in place; it is only overwritten when a build
    // succeeds.
    code.source_code = "untouched";
    const absl::Status status =
        ShaderCodegen(PushConstantOptions(), gpu_info).Build(attr, &code);
    EXPECT_EQ(status.code(), c.code) << status;
    if (c.message != nullptr) {
      EXPECT_EQ(status.message(), c.message);
    } else {
      // The wrong-index case only fixes the marker at the end of the message, not the rest of its
      // text.
      EXPECT_TRUE(absl::EndsWith(status.message(), "WRONG_NUMBER_OF_INDICES"))
          << status;
    }
    EXPECT_EQ(code.source_code, "untouched");
  }
}

// For a Mali GPU, read buffers are declared without the readonly qualifier; every other part of
// the line stays as in the full-shader test.
TEST(ShaderCodegenTest, MaliReadsBuffersWithoutQualifier) {
  absl::StatusOr<ShaderCode> code =
      Build(PushConstantOptions(), ReluNode(), GpuVendor::kMali);
  ASSERT_TRUE(code.ok()) << code.status();
  EXPECT_THAT(code->source_code,
              HasSubstr("layout(binding = 0) buffer B0 { vec4 data[]; } "
                        "input_data_0;\n"));
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
