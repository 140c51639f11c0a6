// The element-wise node shaders: their text for each form, their
// refusals, and every form through the code generator and the Vulkan GLSL
// compiler at both precisions, in buffers and textures, for Vulkan 1.0
// and 1.1. Results on the device are the delegate road's tests.

#include "delegates/gpu/vulkan/kernels/elementwise.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/kernels/add.h"
#include "delegates/gpu/vulkan/kernels/compile_for_test.h"
#include "delegates/gpu/vulkan/kernels/mul.h"
#include "delegates/gpu/vulkan/kernels/prelu.h"
#include "delegates/gpu/vulkan/kernels/quantize_and_dequantize.h"
#include "delegates/gpu/vulkan/kernels/relu.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Shape = std::array<int64_t, 4>;

// Constant HWC tensor of the given size with every value 0.5; the values play no part in the text
// checked.
Tensor<HWC, DataType::FLOAT32> Hwc(int h, int w, int c) {
  Tensor<HWC, DataType::FLOAT32> t;
  t.shape = HWC(h, w, c);
  t.data.assign(h * w * c, 0.5f);
  return t;
}

Tensor<Linear, DataType::FLOAT32> LinearOf(int v) {
  Tensor<Linear, DataType::FLOAT32> t;
  t.shape = Linear(v);
  t.data.assign(v, 0.5f);
  return t;
}

// constant_first sets runtime_tensor_is_second, so passing true makes the constant the first
// operand, as in "sub scalar first".
ElementwiseAttributes Param(TensorOrScalar param, bool constant_first = false) {
  ElementwiseAttributes attr;
  attr.param = std::move(param);
  attr.runtime_tensor_is_second = constant_first;
  return attr;
}

// One node for a shader: its type, attributes and shapes.
struct Form {
  std::string label;
  std::string type;
  std::any attr;
  std::vector<Shape> inputs;
  Shape output;
};

// Shaders outside the element-wise factory are matched by name first; any other string goes
// through OperationTypeFromString, and a type the factory does not list ends as null.
std::unique_ptr<NodeShader> ShaderFor(const std::string& type) {
  if (type == "add") return NewAddNodeShader();
  if (type == "mul") return NewMultiplyNodeShader();
  if (type == "prelu") return NewPReLUNodeShader();
  if (type == "relu") return NewReLUNodeShader();
  if (type == "quantize_and_dequantize") {
    return NewQuantizeAndDequantizeNodeShader();
  }
  return NewElementwiseNodeShader(OperationTypeFromString(type));
}

// A null shader becomes NotFound, so an unknown type fails the status checks instead of being
// dereferenced.
absl::Status Generate(const Form& form, GeneratedCode* code) {
  std::unique_ptr<NodeShader> shader = ShaderFor(form.type);
  if (shader == nullptr) return absl::NotFoundError(form.type);
  // The context stores a pointer to this GpuInfo, so it must live until GenerateCode returns.
  GpuInfo gpu_info;
  // The output list always has one entry, so the two-argument shader never falls back to input 0's
  // shape in these tests.
  const GenerationContext ctx = {&gpu_info,   CompilationOptions(),
                                 form.type,   form.attr,
                                 form.inputs, {form.output}};
  return shader->GenerateCode(ctx, code);
}

// Uses EXPECT rather than ASSERT so callers in loops carry on; on failure it returns whatever
// source the shader left.
std::string Text(const Form& form) {
  GeneratedCode code;
  const absl::Status status = Generate(form, &code);
  EXPECT_TRUE(status.ok()) << form.label << ": " << status;
  return code.source_code;
}

// Batch 1, 4x4 pixels and 8 channels, which is two full slices of four.
const Shape k4x4x8 = {1, 4, 4, 8};

// Each row's text must match exactly, spaces included, and its input mode shows whether the shader
// reads inputs itself or relies on the automatic loads.
TEST(ElementwiseTextTest, FormsAndTheirText) {
  struct Row {
    Form form;
    std::string text;
    IoMode input;
  };
  const Row rows[] = {
      {{"add of one input", "add", ElementwiseAttributes(), {k4x4x8}, k4x4x8},
       "value_0 = value_0;",
       IoMode::AUTO},
      {{"add of three",
        "add",
        ElementwiseAttributes(),
        {k4x4x8, k4x4x8, k4x4x8},
        k4x4x8},
       "value_0 = value_0 + value_1 + value_2;",
       IoMode::AUTO},
      {{"add broadcast",
        "add",
        ElementwiseAttributes(),
        {{1, 8, 8, 6}, {1, 1, 1, 6}},
        {1, 8, 8, 6}},
       "value_0 = $input_data_0[gid.x, gid.y, gid.z]$ +           "
       "$input_data_1[0, 0, gid.z]$;",
       IoMode::DECLARE_ONLY},
      {{"add hwc 1x1x1", "add", Param(Hwc(1, 1, 1)), {k4x4x8}, k4x4x8},
       "vec4 second_val = $hwc_buffer[0, 0, 0]$;\n"
       "  second_val.y = second_val.x;\n  second_val.z = second_val.x;\n"
       "  second_val.w = second_val.x;\n  value_0 += second_val;\n",
       IoMode::AUTO},
      {{"add hwc 4x4x8", "add", Param(Hwc(4, 4, 8)), {k4x4x8}, k4x4x8},
       "vec4 second_val = $hwc_buffer[gid.x, gid.y, gid.z]$;\n"
       "  value_0 += second_val;\n",
       IoMode::AUTO},
      {{"sub broadcast",
        "subtract",
        ElementwiseAttributes(),
        {k4x4x8, {1, 1, 4, 1}},
        k4x4x8},
       "value_0 = $input_data_0[gid.x, gid.y, gid.z]$ - "
       "$input_data_1[gid.x, 0, 0]$.xxxx;",
       IoMode::DECLARE_ONLY},
      {{"pow scalar", "pow", Param(2.0f), {k4x4x8}, k4x4x8},
       "value_0 = pow(value_0, vec4($const_data$));",
       IoMode::AUTO},
      {{"sub scalar first", "subtract", Param(2.0f, true), {k4x4x8}, k4x4x8},
       "value_0 = vec4($const_data$) - value_0;",
       IoMode::AUTO},
      {{"div linear first", "div", Param(LinearOf(8), true), {k4x4x8}, k4x4x8},
       "value_0 = $const_data[gid.z]$/value_0;",
       IoMode::AUTO},
      {{"int scalar",
        "maximum",
        Param(std::variant<float, int32_t, uint32_t>(int32_t{3})),
        {k4x4x8},
        k4x4x8},
       "value_0 = max(value_0, vec4($const_data$));",
       IoMode::AUTO},
      {{"mul of two", "mul", ElementwiseAttributes(), {k4x4x8, k4x4x8}, k4x4x8},
       "value_0 = $input_data_0[gid.x,gid.y,gid.z]$*"
       "$input_data_1[gid.x,gid.y,gid.z]$;",
       IoMode::DECLARE_ONLY},
      {{"mul one channel",
        "mul",
        ElementwiseAttributes(),
        {k4x4x8, {1, 4, 4, 1}},
        k4x4x8},
       "value_0 = $input_data_0[gid.x,gid.y,gid.z]$*"
       "$input_data_1[gid.x,gid.y,0]$.x;",
       IoMode::DECLARE_ONLY},
      // Two one-channel floats widened to the vec4 they are stored from.
      {{"mul of one-channel", "mul", ElementwiseAttributes(),
        {{1, 4, 4, 1}, {1, 1, 4, 1}}, {1, 4, 4, 1}},
       "value_0 = vec4($input_data_0[gid.x,gid.y,0]$.x*"
       "$input_data_1[gid.x,0,0]$.x);",
       IoMode::DECLARE_ONLY},
      {{"relu6", "relu", ReLUAttributes{0, 6, 0}, {k4x4x8}, k4x4x8},
       "value_0 = clamp(value_0, vec4($activation_min$), "
       "vec4($activation_max$));",
       IoMode::AUTO},
      // A selection per lane: right for slopes above 1 too.
      {{"leaky", "relu", ReLUAttributes{0, 0, 0.1f}, {k4x4x8}, k4x4x8},
       "value_0 = mix($alpha$ * value_0, value_0, "
       "greaterThanEqual(value_0, vec4(0.0)));",
       IoMode::AUTO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form.label);
    GeneratedCode code;
    ASSERT_TRUE(Generate(row.form, &code).ok());
    EXPECT_EQ(code.source_code, row.text);
    EXPECT_EQ(code.input, row.input);
    EXPECT_EQ(code.output, IoMode::AUTO);
  }
  // Checks the order of the two parameters as well as their names.
  GeneratedCode relu6;
  ASSERT_TRUE(
      Generate({"", "relu", ReLUAttributes{0, 6, 0}, {k4x4x8}, k4x4x8}, &relu6)
          .ok());
  ASSERT_EQ(relu6.parameters.size(), 2u);
  EXPECT_EQ(relu6.parameters[0].name, "activation_min");
  EXPECT_EQ(relu6.parameters[1].name, "activation_max");
  // ADD is served by its own shader, not by the element-wise factory.
  EXPECT_EQ(NewElementwiseNodeShader(OperationType::ADD), nullptr);
}

// log, rsqrt and sqrt must each build NaN from bits and never through normalize; the last check
// traces lane w of log.
TEST(ElementwiseTextTest, OneArgumentFunctionsMakeInfAndNanFromBits) {
  for (const char* type : {"log", "rsqrt", "sqrt"}) {
    SCOPED_TRACE(type);
    const std::string text = Text({type, type, std::any(), {k4x4x8}, k4x4x8});
    EXPECT_THAT(text, HasSubstr("uintBitsToFloat(0x7FC00000u)"));
    EXPECT_THAT(text, Not(HasSubstr("normalize")));
  }
  EXPECT_THAT(Text({"", "log", std::any(), {k4x4x8}, k4x4x8}),
              HasSubstr("value_0.w > 0.0 ? log(value_0.w) : "
                        "(value_0.w == 0.0 ? -inf : nan)"));
}

TEST(ElementwiseTextTest, BroadcastFormLoadsNothingAtItsOwnPosition) {
  // 1x1x1x8 broadcast into 1x4x4x8: every read of input 1 is at (0, 0),
  // and no automatic load reads it at (gid.x, gid.y).
  GeneratedCode code;
  ASSERT_TRUE(Generate({"",
                        "maximum",
                        ElementwiseAttributes(),
                        {k4x4x8, {1, 1, 1, 8}},
                        k4x4x8},
                       &code)
                  .ok());
  EXPECT_EQ(code.input, IoMode::DECLARE_ONLY);
  EXPECT_EQ(code.source_code,
            "value_0 = max($input_data_0[gid.x, gid.y, gid.z]$, "
            "$input_data_1[0, 0, gid.z]$);");
}

// Each refusal must be InvalidArgument with the given message fragment and must leave the output
// alone, which the preset source_code proves.
TEST(ElementwiseTextTest, RefusalsLeaveTheCodeAlone) {
  struct Row {
    Form form;
    const char* message;
  };
  // 4x4x2 against 4x4x8 does not broadcast, so the shader looks for a constant and finds none; an
  // HWC constant is neither linear nor scalar. 16777217 is 2^24 + 1, the first integer a float
  // cannot hold, and 4294967295 is far past it.
  const Row rows[] = {
      {{"add unequal",
        "add",
        ElementwiseAttributes(),
        {k4x4x8, k4x4x8, {2, 4, 4, 8}},
        k4x4x8},
       "Shapes are not equal"},
      {{"two-argument no constant",
        "subtract",
        ElementwiseAttributes(),
        {k4x4x8, {1, 4, 4, 2}},
        k4x4x8},
       "Couldn't read scalar of const vector data from the attributes."},
      {{"two-argument hwc", "div", Param(Hwc(4, 4, 8)), {k4x4x8}, k4x4x8},
       "Couldn't read scalar of const vector data from the attributes."},
      {{"mul no form",
        "mul",
        ElementwiseAttributes(),
        {k4x4x8, {1, 2, 4, 8}},
        k4x4x8},
       "Unsupported Multiplication case."},
      {{"prelu without alpha", "prelu", std::any(), {k4x4x8}, k4x4x8},
       "Alpha is missing"},
      {{"prelu short alpha",
        "prelu",
        PReLUAttributes{LinearOf(7)},
        {k4x4x8},
        k4x4x8},
       "Alpha shape does not match the number of channels."},
      {{"prelu hwc alpha",
        "prelu",
        PReLUAttributes{Hwc(4, 2, 8)},
        {k4x4x8},
        k4x4x8},
       "Alpha shape does not match input shape."},
      // Read at gid, a constant neither 1 nor the output's would be read
      // outside its data.
      {{"add hwc 2x4x8", "add", Param(Hwc(2, 4, 8)), {k4x4x8}, k4x4x8},
       "does not broadcast to the output 4x4x8"},
      {{"mul hwc 4x4x3", "mul", Param(Hwc(4, 4, 3)), {k4x4x8}, k4x4x8},
       "does not broadcast to the output 4x4x8"},
      {{"add linear of 3", "add", Param(LinearOf(3)), {k4x4x8}, k4x4x8},
       "does not match the output's 8 channels"},
      {{"int past 2^24",
        "subtract",
        Param(std::variant<float, int32_t, uint32_t>(int32_t{16777217})),
        {k4x4x8},
        k4x4x8},
       "not exactly representable"},
      {{"uint past 2^24",
        "mul",
        Param(std::variant<float, int32_t, uint32_t>(uint32_t{4294967295u})),
        {k4x4x8},
        k4x4x8},
       "not exactly representable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form.label);
    GeneratedCode code;
    code.source_code = "untouched";
    const absl::Status status = Generate(row.form, &code);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
    EXPECT_THAT(status.message(), HasSubstr(row.message));
    EXPECT_EQ(code.source_code, "untouched");
  }
}

// Five channels fill one slice and one lane of a second, so partial slices are compiled too. Each
// two-argument type gets four forms: equal inputs, a 1x1x4x1 input broadcast along height and
// channels, a linear constant placed first, and a scalar.
std::vector<Form> AllForms() {
  std::vector<Form> forms;
  const Shape s5 = {1, 3, 4, 5};
  for (const char* type :
       {"abs", "copy", "cos", "elu", "exp", "floor", "gelu", "hard_swish",
        "log", "neg", "rsqrt", "sigmoid", "sin", "sqrt", "square", "tanh"}) {
    // One-argument forms carry no attributes, since their shaders ignore the context.
    forms.push_back({type, type, std::any(), {s5}, s5});
  }
  for (const char* type : {"div", "floor_div", "floor_mod", "maximum",
                           "minimum", "pow", "squared_diff", "subtract"}) {
    forms.push_back({absl::StrCat(type, " two"),
                     type,
                     ElementwiseAttributes(),
                     {s5, s5},
                     s5});
    forms.push_back({absl::StrCat(type, " broadcast"),
                     type,
                     ElementwiseAttributes(),
                     {s5, {1, 1, 4, 1}},
                     s5});
    forms.push_back({absl::StrCat(type, " linear first"),
                     type,
                     Param(LinearOf(5), true),
                     {s5},
                     s5});
    forms.push_back(
        {absl::StrCat(type, " scalar"), type, Param(0.5f), {s5}, s5});
  }
  forms.push_back({"add two", "add", ElementwiseAttributes(), {s5, s5}, s5});
  forms.push_back({"add broadcast",
                   "add",
                   ElementwiseAttributes(),
                   {s5, {1, 1, 1, 5}},
                   s5});
  // The 3x1x5 constant broadcasts along width, and the 1x4x1 one along height and channels.
  forms.push_back({"add hwc", "add", Param(Hwc(3, 1, 5)), {s5}, s5});
  forms.push_back({"add hwc c1", "add", Param(Hwc(1, 4, 1)), {s5}, s5});
  forms.push_back({"add linear", "add", Param(LinearOf(5)), {s5}, s5});
  forms.push_back({"add scalar", "add", Param(0.5f), {s5}, s5});
  forms.push_back(
      {"mul two", "mul", ElementwiseAttributes(), {s5, {1, 3, 4, 1}}, s5});
  forms.push_back({"mul hwc", "mul", Param(Hwc(3, 4, 1)), {s5}, s5});
  // Output of a single channel, matching the one-channel mul row in the text test.
  forms.push_back({"mul one-channel", "mul", Param(Hwc(3, 4, 1)),
                   {{1, 3, 4, 1}}, {1, 3, 4, 1}});
  forms.push_back({"mul two one-channel", "mul", ElementwiseAttributes(),
                   {{1, 3, 4, 1}, {1, 3, 4, 1}}, {1, 3, 4, 1}});
  forms.push_back({"mul linear", "mul", Param(LinearOf(5)), {s5}, s5});
  forms.push_back({"mul scalar", "mul", Param(0.5f), {s5}, s5});
  forms.push_back(
      {"prelu linear", "prelu", PReLUAttributes{LinearOf(5)}, {s5}, s5});
  forms.push_back(
      {"prelu hwc", "prelu", PReLUAttributes{Hwc(3, 4, 5)}, {s5}, s5});
  forms.push_back({"relu", "relu", ReLUAttributes{0, 0, 0}, {s5}, s5});
  forms.push_back({"relu6", "relu", ReLUAttributes{0, 6, 0}, {s5}, s5});
  forms.push_back({"leaky", "relu", ReLUAttributes{0, 0, 0.2f}, {s5}, s5});
  forms.push_back(
      {"leaky clipped", "relu", ReLUAttributes{0, 6, 0.2f}, {s5}, s5});
  forms.push_back({"fake quant",
                   "quantize_and_dequantize",
                   QuantizeAndDequantizeAttributes{-1, 1, 2.0f / 255},
                   {s5},
                   s5});
  return forms;
}

// Generation must succeed for each form before its text is compiled.
TEST(ElementwiseCompileTest, EveryFormCompilesForVulkan) {
  for (const Form& form : AllForms()) {
    SCOPED_TRACE(form.label);
    GeneratedCode generated;
    ASSERT_TRUE(Generate(form, &generated).ok());
    // Width 4, height 3 and 2 slices match s5 = 1x3x4x5, whose 5 channels need ceil(5 / 4) = 2
    // slices; gid.x indexes width in the read text above.
    generated.workload = Vec3<uint32_t>(4, 3, 2);
    ExpectCompilesEveryWay(generated, form.inputs, form.output);
  }
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
