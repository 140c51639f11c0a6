// The weight-carrying and concatenation node shaders: the ideal work-group
// tables, each shader's text, parameters and work groups on faked devices,
// their refusals, and every form through the code generator and the Vulkan
// GLSL compiler. Results on the device are the delegate road's tests.

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/kernels/compile_for_test.h"
#include "delegates/gpu/vulkan/kernels/concat.h"
#include "delegates/gpu/vulkan/kernels/conv.h"
#include "delegates/gpu/vulkan/kernels/depthwise_conv.h"
#include "delegates/gpu/vulkan/kernels/fully_connected.h"
#include "delegates/gpu/vulkan/kernels/ideal_workgroup_picker.h"
#include "delegates/gpu/vulkan/kernels/transpose_conv.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
// Apart from the folder's other tests, which share a unity build with these.
namespace weight_shaders_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using Shape = std::array<int64_t, 4>;
using Size = Vec3<uint32_t>;

// Parses the description string as a Vulkan device, so vendor-specific branches in the shaders
// follow whatever the parser recognizes in the name.
GpuInfo Device(const std::string& name) {
  GpuInfo info;
  GetGpuInfoFromDeviceDescription(name, GpuApi::kVulkan, &info);
  return info;
}

// Checks each axis on its own so a failure points at the component that differs.
void ExpectSize(const Size& got, const Size& want) {
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.z, want.z);
}

// Each row is looked up twice: once through the overload with no fallback, which yields an
// all-zero size where there is no preference, and once with a fallback size, which must come back
// unchanged in exactly those rows.
TEST(IdealWorkgroupTest, TablesByCaseThenByTypeOnListedAdrenos) {
  const OperationType conv = OperationType::CONVOLUTION_2D;
  const OperationType depthwise = OperationType::DEPTHWISE_CONVOLUTION;
  const Size no_preference(0, 0, 0);
  struct Row {
    const char* label;
    const char* device;
    OperationType type;
    HW kernel;
    HW strides;
    OHWI workload;
    Size want;
  };
  // The 5x5 row on the 630 gets the same size as the 1x1 row, so a kernel missing from the
  // per-case table still finds the per-type entry. The two 540 depthwise rows differ only in
  // output count, 32 against 1, and only 32 gets a size. The last five rows show output count,
  // height, an unlisted Adreno, another vendor and another operation type each yielding no
  // preference.
  const Row rows[] = {
      {"630 1x1", "Adreno (TM) 630", conv, HW(1, 1), HW(1, 1),
       OHWI(64, 32, 32, 16), Size(4, 8, 4)},
      {"630 5x5 by type", "Adreno (TM) 630", conv, HW(5, 5), HW(1, 1),
       OHWI(64, 32, 32, 16), Size(4, 8, 4)},
      {"540 depthwise 3x3 s2 m32", "Adreno (TM) 540", depthwise, HW(3, 3),
       HW(2, 2), OHWI(32, 32, 32, 16), Size(4, 4, 8)},
      {"540 depthwise 3x3 s2 m1", "Adreno (TM) 540", depthwise, HW(3, 3),
       HW(2, 2), OHWI(1, 32, 32, 16), no_preference},
      {"509 depthwise", "Adreno (TM) 509", depthwise, HW(5, 5), HW(1, 1),
       OHWI(32, 8, 8, 8), Size(8, 8, 2)},
      {"16 outputs", "Adreno (TM) 630", conv, HW(1, 1), HW(1, 1),
       OHWI(16, 32, 32, 16), no_preference},
      {"height 5", "Adreno (TM) 630", conv, HW(1, 1), HW(1, 1),
       OHWI(64, 5, 32, 16), no_preference},
      {"650 not listed", "Adreno (TM) 650", conv, HW(1, 1), HW(1, 1),
       OHWI(64, 32, 32, 16), no_preference},
      {"Mali", "Mali-G78", conv, HW(1, 1), HW(1, 1), OHWI(64, 32, 32, 16),
       no_preference},
      {"pooling", "Adreno (TM) 630", OperationType::POOLING_2D, HW(3, 3),
       HW(2, 2), OHWI(64, 32, 32, 16), no_preference},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const GpuInfo info = Device(row.device);
    ExpectSize(GetIdealWorkgroupIfPossible(info, row.type, row.kernel,
                                           row.strides, row.workload),
               row.want);
    // A default comes back where the tables have nothing.
    const Size fallback(2, 3, 5);
    // Only x is tested for the no-preference marker: every expected size here is either all zero
    // or has a nonzero x.
    const Size want = row.want.x == 0 ? fallback : row.want;
    ExpectSize(GetIdealWorkgroupIfPossible(info, row.type, row.kernel,
                                           row.strides, fallback, row.workload),
               want);
  }
}

// Limits are set by hand after parsing, so the fitting depends only on these numbers. With 128
// invocations, 16x16x1 (256) halves x once to 8x16x1 (128). For 2x8x16, z alone exceeds its limit
// of 4 and is clamped, giving 64 invocations. A zero size stays zero.
TEST(IdealWorkgroupTest, FixedSizesAreFittedToTheDevice) {
  GpuInfo info = Device("Mali-G78");
  // Unknown limits leave the size alone.
  ExpectSize(FitWorkgroupToDevice(info, Size(16, 16, 1)), Size(16, 16, 1));
  info.vulkan_info.max_compute_work_group_invocations = 128;
  info.vulkan_info.max_compute_work_group_size[0] = 128;
  info.vulkan_info.max_compute_work_group_size[1] = 128;
  info.vulkan_info.max_compute_work_group_size[2] = 4;
  // x and y tie: x is halved first.
  ExpectSize(FitWorkgroupToDevice(info, Size(16, 16, 1)), Size(8, 16, 1));
  ExpectSize(FitWorkgroupToDevice(info, Size(2, 8, 16)), Size(2, 8, 4));
  ExpectSize(FitWorkgroupToDevice(info, Size(0, 0, 0)), Size(0, 0, 0));
}

// One node for a shader: the context's parts, kept alive with it.
struct Node {
  // Passed to the shader as the operation type string in the generation context.
  std::string type;
  // Holds whichever attribute struct the node type uses; the Node keeps a copy, so the source
  // variable can be changed afterwards without touching this node.
  std::any attr;
  // Shapes are ordered batch, height, width, channels, as the compile test's use of out[1], out[2]
  // and out[3] shows.
  std::vector<Shape> inputs;
  Shape output;
  // The context keeps a pointer to this member, so the Node must outlive the GenerateCode call.
  GpuInfo gpu_info;
  // Copied into CompilationOptions::allow_precision_loss on each Generate call.
  bool precision_loss = false;

  // Builds a fresh context on every call from the members above; the single output shape is
  // wrapped in a one-element list.
  absl::Status Generate(const NodeShader& shader, GeneratedCode* code) const {
    CompilationOptions options;
    options.allow_precision_loss = precision_loss;
    const NodeShader::GenerationContext ctx = {&gpu_info, options, type,
                                               attr,      inputs,  {output}};
    return shader.GenerateCode(ctx, code);
  }

  // A failed status is recorded as a non-fatal expectation, and the test goes on with whatever the
  // code object holds.
  GeneratedCode Code(const NodeShader& shader) const {
    GeneratedCode code;
    const absl::Status status = Generate(shader, &code);
    EXPECT_TRUE(status.ok()) << status;
    return code;
  }
};

// Every weight is 0.25: these tests inspect generated text and sizes, never computed values.
// Element count is o*h*w*i.
Tensor<OHWI, DataType::FLOAT32> Weights(int o, int h, int w, int i) {
  Tensor<OHWI, DataType::FLOAT32> t;
  t.shape = OHWI(o, h, w, i);
  t.data.assign(t.shape.DimensionsProduct(), 0.25f);
  return t;
}

Tensor<Linear, DataType::FLOAT32> Bias(int v) {
  Tensor<Linear, DataType::FLOAT32> t;
  t.shape = Linear(v);
  t.data.assign(v, 0.5f);
  return t;
}

// Square k x k kernel with the same stride and padding on both axes and dilation 1. With
// bias=false, attr.bias keeps its default, and the tests then expect no bias object or bias text.
Convolution2DAttributes ConvAttr(int o, int k, int i, int stride = 1,
                                 int pad = 0, bool bias = true) {
  Convolution2DAttributes attr;
  attr.weights = Weights(o, k, k, i);
  if (bias) attr.bias = Bias(o);
  attr.strides = HW(stride, stride);
  attr.dilations = HW(1, 1);
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  return attr;
}

Node ConvNode(Convolution2DAttributes attr, const Shape& in, const Shape& out,
              const std::string& device = "") {
  return {"convolution_2d", std::move(attr), {in}, out, Device(device)};
}

// Keeps declaration order, so tests can compare parameter order as well as the set of names.
std::vector<std::string> Names(const std::vector<Variable>& variables) {
  std::vector<std::string> names;
  for (const Variable& v : variables) names.push_back(v.name);
  return names;
}

// Returns the first variable with that name, or nullptr when none matches.
const Variable* Find(const std::vector<Variable>& variables,
                     const std::string& name) {
  for (const Variable& v : variables) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// 3x3 has 9 positions, which takes the offset-list form. The 5x5 case below has 25 and takes the
// row-and-column loop form.
TEST(ConvolutionTextTest, OffsetsFormUpToNinePositionsLoopsBeyond) {
  const std::unique_ptr<NodeShader> shader = NewConvolutionNodeShader();
  const GeneratedCode small =
      ConvNode(ConvAttr(8, 3, 5, 1, 1), {1, 7, 6, 5}, {1, 7, 6, 8})
          .Code(*shader);
  EXPECT_EQ(Names(small.parameters),
            (std::vector<std::string>{"input_data_0_h", "input_data_0_w",
                                      "offsets_count", "offsets", "src_depth",
                                      "stride"}));
  // Offsets run row-major with x fastest, each being column or row minus the padding of 1. Index 5
  // is row 1, column 2: x = 2 - 1 = 1, y = 1 - 1 = 0. Index 0 is (-pad, -pad).
  const auto& offsets = std::get<std::vector<Vec2<int32_t>>>(
      Find(small.parameters, "offsets")->value);
  ASSERT_EQ(offsets.size(), 9u);
  EXPECT_EQ(offsets[0].x, -1);
  EXPECT_EQ(offsets[0].y, -1);
  EXPECT_EQ(offsets[5].x, 1);  // row 1, column 2
  EXPECT_EQ(offsets[5].y, 0);
  EXPECT_THAT(small.source_code, HasSubstr("$offsets[i]$"));
  EXPECT_THAT(small.source_code, HasSubstr("continue;"));
  EXPECT_THAT(small.source_code, EndsWith("value_0 += $bias[gid.z]$;\n"));
  ASSERT_EQ(small.objects.size(), 2u);
  EXPECT_EQ(small.objects[0].first, "weights");
  // 8 = 4 x 2 input slices of 5 channels, 9 kernel positions, 2 output slices of 8 channels; the
  // transposed test's Size(4, 16, 2) follows the same pattern.
  ExpectSize(std::get<Size>(small.objects[0].second.size), Size(8, 9, 2));
  EXPECT_EQ(small.objects[1].first, "bias");
  // The shader reads the input itself through $input_data_0[...]$ at offset coordinates, while the
  // generator writes value_0 to the output.
  EXPECT_EQ(small.input, IoMode::DECLARE_ONLY);
  EXPECT_EQ(small.output, IoMode::AUTO);

  // 5x5 valid convolution of a 7x6 input gives 3x2. It needs padding, dilation and kernel sizes as
  // parameters instead of an offset list.
  Convolution2DAttributes attr = ConvAttr(8, 5, 5, 1, 0, /*bias=*/false);
  const GeneratedCode large =
      ConvNode(attr, {1, 7, 6, 5}, {1, 3, 2, 8}).Code(*shader);
  EXPECT_EQ(Names(large.parameters),
            (std::vector<std::string>{"input_data_0_h", "input_data_0_w",
                                      "padding_w", "padding_h", "dilation_w",
                                      "dilation_h", "kernel_w", "kernel_h",
                                      "src_depth", "stride"}));
  // Without a bias, the text ends with the closing braces of the two nested position loops.
  EXPECT_THAT(large.source_code, EndsWith("        }\n\n      }\n"));
  EXPECT_THAT(large.source_code, Not(HasSubstr("continue")));
  EXPECT_THAT(large.source_code, Not(HasSubstr("bias")));
  EXPECT_EQ(large.objects.size(), 1u);
}

TEST(ConvolutionTextTest, PointwiseMultiplierByWidthAndDevice) {
  struct Row {
    const char* label;
    int width;
    const char* device;
    bool precision_loss;
    int want;
  };
  // Width 6: 4 does not divide it, 2 does. Width 7: neither does, so 1. Width 8 takes 4, except on
  // Mali without precision loss, which allows only 2. AMD gives 1 even with precision loss
  // allowed.
  const Row rows[] = {
      {"width 6", 6, "", false, 2},
      {"width 7", 7, "", false, 1},
      {"width 8", 8, "", false, 4},
      {"width 8 Mali exact", 8, "Mali-G78", false, 2},
      {"width 8 Mali half", 8, "Mali-G78", true, 4},
      {"width 8 AMD", 8, "AMD Radeon RX 6800", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Node node = ConvNode(ConvAttr(8, 1, 5), {1, 4, row.width, 5},
                         {1, 4, row.width, 8}, row.device);
    node.precision_loss = row.precision_loss;
    CompilationOptions options;
    options.allow_precision_loss = row.precision_loss;
    // SelectMultiplier takes the context directly, so it is built here from the node's parts in
    // the same field order Generate uses.
    const NodeShader::GenerationContext ctx = {
        &node.gpu_info, options,       node.type,
        node.attr,      node.inputs,   {node.output}};
    EXPECT_EQ(SelectMultiplier(row.width, ctx), row.want);
  }
}

TEST(ConvolutionTextTest, PointwiseSourcesForOneAndFourPixels) {
  const std::unique_ptr<NodeShader> shader = NewConvolution1x1NodeShader();
  // Width 7 gives multiplier 1, so the workload is (7, 3, 2): full width, height 3, and 8 outputs
  // in 2 slices.
  const GeneratedCode one =
      ConvNode(ConvAttr(8, 1, 5), {1, 3, 7, 5}, {1, 3, 7, 8}).Code(*shader);
  EXPECT_THAT(one.source_code, EndsWith("result0 += b;\nvalue_0 = result0;\n"));
  EXPECT_EQ(one.output, IoMode::AUTO);
  ExpectSize(one.workload, Size(7, 3, 2));
  // A pointwise kernel needs no offsets, input sizes or padding, leaving only the input slice
  // count.
  EXPECT_EQ(Names(one.parameters), std::vector<std::string>{"src_depth"});

  // Width 8 gives multiplier 4, so x shrinks to 8 / 4 = 2. The shader writes its four pixels
  // itself, which is why the output mode turns DECLARE_ONLY.
  const GeneratedCode four =
      ConvNode(ConvAttr(8, 1, 5, 1, 0, /*bias=*/false), {1, 3, 8, 5},
               {1, 3, 8, 8})
          .Code(*shader);
  EXPECT_EQ(four.output, IoMode::DECLARE_ONLY);
  ExpectSize(four.workload, Size(2, 3, 2));
  // Pixel k of an invocation sits at gid.x * 4 + k. resultK[j] collects output lane j of pixel K
  // as a dot product with the filter vector f.
  EXPECT_THAT(four.source_code,
              HasSubstr("  vec4 input3 = $input_data_0[gid.x * 4 + 3,gid.y,l]$;"
                        "\n"));
  EXPECT_THAT(four.source_code, HasSubstr("  result2[1] += dot(input2, f);\n"));
  // Each write is preceded by an in-place marker for its result; the compile test strips these
  // markers.
  EXPECT_THAT(four.source_code,
              EndsWith("$inplace_update:result3$\n"
                       "$output_data_0[gid.x * 4 + 3,gid.y,gid.z] = "
                       "result3$;\n"));
  EXPECT_THAT(four.source_code, Not(HasSubstr("bias")));
  EXPECT_EQ(four.objects.size(), 1u);
  // One kernel position, so only the vec4 width and the two slice counts of 5 inputs and 8 outputs
  // remain.
  ExpectSize(std::get<Size>(four.objects[0].second.size), Size(4, 2, 2));
}

TEST(ConvolutionTextTest, PointwiseDefaultWorkGroups) {
  const std::unique_ptr<NodeShader> shader = NewConvolution1x1NodeShader();
  struct Row {
    const char* device;
    int outputs;
    Size want;
  };
  // Output counts map to slices as 40 -> 10, 4 -> 1, 12 -> 3 and 300 -> 75. Every expected size
  // holds 128 or 256 invocations, for example 8*4*8 = 256 and 4*8*4 = 128. The 630 row equals the
  // ideal-table entry for 1x1 stride 1.
  const Row rows[] = {
      {"Mali-G78", 40, Size(8, 4, 8)},         // 10 slices
      {"Adreno (TM) 650", 40, Size(4, 4, 8)},  // outside the tables
      {"Adreno (TM) 650", 4, Size(16, 16, 1)},
      {"Mali-G78", 12, Size(16, 8, 2)},
      {"Adreno (TM) 650", 300, Size(2, 8, 16)},
      // In the tables: 1x1 stride 1 on the 630.
      {"Adreno (TM) 630", 40, Size(4, 8, 4)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(absl::StrCat(row.device, " ", row.outputs));
    const GeneratedCode code =
        ConvNode(ConvAttr(row.outputs, 1, 8), {1, 8, 8, 8},
                 {1, 8, 8, row.outputs}, row.device)
            .Code(*shader);
    ExpectSize(code.workgroup, row.want);
  }
}

TEST(DepthwiseTextTest, MultiplierTwoReadsSliceZOverTwo) {
  DepthwiseConvolution2DAttributes attr;
  // DepthwiseConvolution2DAttributes derives from Convolution2DAttributes, so assigning through a
  // base reference fills the shared fields. The weights' output dimension of 2 becomes the channel
  // multiplier, which turns 4 inputs into 8 outputs.
  static_cast<Convolution2DAttributes&>(attr) = ConvAttr(2, 3, 4, 1, 1);
  const Node node = {"depthwise_convolution", attr, {{1, 5, 5, 4}},
                     {1, 5, 5, 8}, Device("")};
  const GeneratedCode code = node.Code(*NewDepthwiseConvolutionNodeShader());
  // With multiplier 2, output slices 0 and 1 both read input slice 0 and slices 2 and 3 read slice
  // 1, through integer division.
  EXPECT_THAT(code.source_code,
              HasSubstr("int src_layer = gid.z / $channel_multiplier$;\n"
                        "        vec4 input_ = $input_data_0[coord.x, "
                        "coord.y, src_layer]$;"));
  EXPECT_EQ(std::get<int32_t>(
                Find(code.parameters, "channel_multiplier")->value),
            2);
  EXPECT_EQ(Names(code.parameters),
            (std::vector<std::string>{"input_data_0_h", "input_data_0_w",
                                      "offsets_count", "offsets", "src_depth",
                                      "channel_multiplier", "stride"}));
  // Two output slices of nine positions.
  EXPECT_EQ(std::get<size_t>(code.objects[0].second.size), 18u);
  EXPECT_THAT(code.source_code, HasSubstr("continue;"));
}

TEST(DepthwiseTextTest, AmdWorkGroupsFollowTheInputAndCounts) {
  struct Row {
    const char* label;
    Shape input;
    int units_per_array;
    Size want;
  };
  // The first row shows a 7x100 input yields no preference. With 2 engines of 1 array each,
  // unknown unit counts give 8x8. One unit per array (2 units in all) gives 16x16 for a 9x20x64
  // input, and 20 per array (40 units) gives 8x8.
  const Row rows[] = {
      {"7x100", {1, 7, 100, 4}, 0, Size(0, 0, 0)},
      {"8x8x4 counts unknown", {1, 8, 8, 4}, 0, Size(8, 8, 1)},
      {"9x20x64 few units", {1, 9, 20, 64}, 1, Size(16, 16, 1)},
      {"9x20x64 many units", {1, 9, 20, 64}, 20, Size(8, 8, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    DepthwiseConvolution2DAttributes attr;
    static_cast<Convolution2DAttributes&>(attr) =
        ConvAttr(1, 3, static_cast<int>(row.input[3]));
    Node node = {"depthwise_convolution", attr, {row.input}, row.input,
                 Device("AMD Radeon RX 6800")};
    // These counts are set after parsing, so the rows control them whatever the device name
    // supplies.
    node.gpu_info.amd_info.shader_engines = 2;
    node.gpu_info.amd_info.shader_arrays_per_engine = 1;
    node.gpu_info.amd_info.compute_units_per_shader_array =
        row.units_per_array;
    ExpectSize(node.Code(*NewDepthwiseConvolutionNodeShader()).workgroup,
               row.want);
  }
}

// Padding is reported as kernel - 1 - prepended = 4 - 1 - 1 = 2 on each axis.
TEST(TransposedTextTest, PaddingIsKernelMinusOneMinusPrepended) {
  ConvolutionTransposedAttributes attr;
  attr.weights = Weights(5, 4, 4, 3);
  attr.stride = HW(2, 2);
  attr.padding.prepended = HW(1, 1);
  attr.padding.appended = HW(1, 1);
  const Node node = {"convolution_transposed", attr, {{1, 3, 3, 3}},
                     {1, 6, 6, 5}, Device("")};
  const GeneratedCode code = node.Code(*NewConvolutionTransposedNodeShader());
  const auto pair = [&](const char* name) {
    return std::get<Vec2<int32_t>>(Find(code.parameters, name)->value);
  };
  EXPECT_EQ(pair("padding").x, 2);
  EXPECT_EQ(pair("padding").y, 2);
  EXPECT_EQ(pair("kernel_size").x, 4);
  EXPECT_EQ(pair("kernel_size").y, 4);
  EXPECT_EQ(code.objects.size(), 1u);
  // 4 lanes of one input slice (3 channels), 16 positions of the 4x4 kernel, 2 output slices of 5
  // channels. There is no bias, hence a single object.
  ExpectSize(std::get<Size>(code.objects[0].second.size), Size(4, 16, 2));
}

TEST(FullyConnectedTextTest, TenOutputsMakeThreeSlices) {
  FullyConnectedAttributes attr;
  attr.weights = Weights(10, 1, 1, 6);
  const Node node = {"fully_connected", attr, {{1, 1, 1, 6}}, {1, 1, 1, 10},
                     Device("")};
  const GeneratedCode code = node.Code(*NewFullyConnectedNodeShader());
  // ceil(10 / 4) = 3 output slices, and gid.x picks the slice written at [0, 0, gid.x].
  EXPECT_EQ(std::get<int32_t>(Find(code.parameters, "dst_depth")->value), 3);
  ExpectSize(code.workload, Size(3, 4, 1));
  ExpectSize(code.workgroup, Size(4, 4, 1));
  EXPECT_THAT(code.source_code,
              EndsWith("  }\n  $output_data_0[0, 0, gid.x] = value_0$;"));
  // The one shared array sh_mem serves the whole work group, whose size is fixed at 4x4x1 here.
  ASSERT_EQ(code.shared_variables.size(), 1u);
  EXPECT_EQ(code.shared_variables[0].name, "sh_mem");
  EXPECT_EQ(code.output, IoMode::DECLARE_ONLY);
}

ConcatAttributes Along(Axis axis) {
  ConcatAttributes attr;
  attr.axis = axis;
  return attr;
}

Node ConcatNode(Axis axis, std::vector<Shape> inputs, const Shape& output) {
  return {"concat", Along(axis), std::move(inputs), output, Device("")};
}

TEST(ConcatTextTest, AlignedAndFlatForms) {
  const std::unique_ptr<NodeShader> aligned = NewAlignedConcatNodeShader();
  const GeneratedCode code =
      ConcatNode(Axis::CHANNELS, {{1, 2, 3, 8}, {1, 2, 3, 4}}, {1, 2, 3, 12})
          .Code(*aligned);
  // Border is the first input's slice count: 8 channels / 4 = 2. Slices below it come from input
  // 0, the rest from input 1.
  EXPECT_EQ(std::get<int32_t>(Find(code.parameters, "border")->value), 2);

  const GeneratedCode heights =
      ConcatNode(Axis::HEIGHT, {{1, 2, 3, 5}, {1, 3, 3, 5}, {1, 4, 3, 5}},
                 {1, 9, 3, 5})
          .Code(*NewFlatConcatNodeShader());
  // Heights 2, 3 and 4 give running bounds 2, 5 and 9. Each branch subtracts its start (0, 2, 5)
  // and returns when the row falls past that input's runtime height.
  EXPECT_EQ(heights.source_code,
            "if (gid.y < 2) {\n"
            "if (gid.y - 0 >= $input_data_0_h$) return;\n"
            "value_0 = $input_data_0[gid.x, gid.y - 0, gid.z]$;\n}\n"
            " else if ($input_data_0_h$ <= gid.y && gid.y < 5) {\n"
            "if (gid.y - 2 >= $input_data_1_h$) return;\n"
            "value_0 = $input_data_1[gid.x, gid.y - 2, gid.z]$;\n}\n"
            " else if ($input_data_1_h$ <= gid.y && gid.y < 9) {\n"
            "if (gid.y - 5 >= $input_data_2_h$) return;\n"
            "value_0 = $input_data_2[gid.x, gid.y - 5, gid.z]$;\n}\n");
  EXPECT_EQ(Names(heights.parameters),
            (std::vector<std::string>{"input_data_0_h", "input_data_1_h",
                                      "input_data_2_h"}));
  // The third parameter carries the third input's height, 4.
  EXPECT_EQ(std::get<int32_t>(heights.parameters[2].value), 4);

  const GeneratedCode widths =
      ConcatNode(Axis::WIDTH, {{1, 2, 3, 5}, {1, 2, 5, 5}}, {1, 2, 8, 5})
          .Code(*NewFlatConcatNodeShader());
  // The second input starts after the first's width of 3, so its x is gid.x - 3.
  EXPECT_THAT(widths.source_code,
              HasSubstr("value_0 = $input_data_1[gid.x - 3, gid.y, gid.z]$;"));
}

TEST(ConcatTextTest, AnyChannelRepacksOverSliceBoundaries) {
  const std::unique_ptr<NodeShader> shader = NewConcatNodeShader();
  // 4 + 4 + 4: three aligned single-slice writes.
  const GeneratedCode fours =
      ConcatNode(Axis::CHANNELS, {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}},
                 {1, 2, 3, 12})
          .Code(*shader);
  // When every input is a whole number of slices, each slice is copied to output slice z and z
  // advances, with no repacking stage.
  EXPECT_EQ(absl::StrContains(fours.source_code, "Unaligned"), false);
  EXPECT_THAT(fours.source_code,
              HasSubstr("val = $input_data_2[gid.x, gid.y, 0]$;\n"
                        "$output_data_0[gid.x, gid.y, z] = val$;\nz++; \n"));
  // Width 3 by height 2 with z of 1: the shader walks the output slices with its own counter z
  // instead of using the z dimension.
  ExpectSize(fours.workload, Size(3, 2, 1));
  EXPECT_EQ(fours.output, IoMode::DECLARE_ONLY);

  // 3 + 5: the first's padding lane cleared; the second fills lane 3, then
  // channels 1 to 4 of its own, the last from its slice 1.
  const GeneratedCode three_five =
      ConcatNode(Axis::CHANNELS, {{1, 2, 3, 3}, {1, 2, 3, 5}}, {1, 2, 3, 8})
          .Code(*shader);
  EXPECT_THAT(three_five.source_code,
              HasSubstr("val = $input_data_0[gid.x, gid.y, 0]$;\n"
                        "val[3] = 0.0;\n"));
  EXPECT_THAT(three_five.source_code,
              HasSubstr("// Unaligned case\n\n// Stage 1\n"
                        "vec4 temp0 = $input_data_1[gid.x, gid.y, 0]$;\n"
                        "val[3] = temp0[0];\n"
                        "$output_data_0[gid.x, gid.y, z - 1] = val$;\n"
                        "\n// Stage 2\n"
                        "val[0] = temp0[1];\nval[1] = temp0[2];\n"
                        "val[2] = temp0[3];\n"
                        "vec4 temp1 = $input_data_1[gid.x, gid.y, 1]$;\n"
                        "val[3] = temp1[0];\n"
                        "$output_data_0[gid.x, gid.y, z] = val$;\nz++;\n"));

  // 2 + 4: the second's block stops after its channel 3 and clears the rest.
  const GeneratedCode two_four =
      ConcatNode(Axis::CHANNELS, {{1, 2, 3, 2}, {1, 2, 3, 4}}, {1, 2, 3, 6})
          .Code(*shader);
  // The second input holds 4 channels: 2 fill lanes 2 and 3 of the shared slice, 2 land in the
  // next slice, and its remaining lanes are cleared. 6 channels in all make 2 slices.
  EXPECT_THAT(two_four.source_code,
              HasSubstr("\n// Stage 2\nval[0] = temp0[2];\nval[1] = temp0[3];\n"
                        "val[2] = 0.0;\nval[3] = 0.0;\n"
                        "$output_data_0[gid.x, gid.y, z] = val$;\n"));

  // 2 + 1 + 3: the one-channel input leaves lane 3 cleared in stage 1.
  const GeneratedCode small =
      ConcatNode(Axis::CHANNELS, {{1, 2, 3, 2}, {1, 2, 3, 1}, {1, 2, 3, 3}},
                 {1, 2, 3, 6})
          .Code(*shader);
  // A one-channel input fits entirely in stage 1, filling lane 2 and clearing lane 3, so no stage
  // 2 follows.
  EXPECT_THAT(small.source_code,
              HasSubstr("val[2] = temp0[0];\nval[3] = 0.0;\n"
                        "$output_data_0[gid.x, gid.y, z - 1] = val$;\n"
                        "// No Stage 2\n"));
}

TEST(RefusalTest, EveryShaderRefusesByItsTextAndLeavesTheCode) {
  DepthwiseConvolution2DAttributes depthwise;
  static_cast<Convolution2DAttributes&>(depthwise) = ConvAttr(1, 3, 4);
  ConvolutionTransposedAttributes transposed;
  transposed.weights = Weights(4, 3, 3, 4);
  transposed.stride = HW(2, 2);
  // A prepended height of 3 exceeds kernel - 1 = 2 for the 3x3 kernel, while the width padding of
  // 1 is within bounds.
  transposed.padding.prepended = HW(3, 1);
  transposed.padding.appended = HW(0, 0);
  FullyConnectedAttributes fc;
  fc.weights = Weights(4, 1, 1, 4);
  Convolution2DAttributes grouped = ConvAttr(8, 1, 4);
  grouped.groups = 2;
  Convolution2DAttributes dilated = ConvAttr(8, 1, 4);
  dilated.dilations = HW(2, 1);
  const Shape s = {1, 4, 4, 4};
  // A default GpuInfo with no parsed device, so every refusal comes from attributes and shapes
  // alone.
  const GpuInfo any;
  const auto node = [&](const char* type, std::any attr,
                        std::vector<Shape> inputs) {
    return Node{type, std::move(attr), std::move(inputs), s, any};
  };
  // Aligned and flat concat refuse with kInvalidArgument; every other shader here refuses with
  // kUnimplemented.
  constexpr auto kUnimplemented = absl::StatusCode::kUnimplemented;
  constexpr auto kInvalid = absl::StatusCode::kInvalidArgument;
  // A node with two input shapes stands for a second tensor supplied at run time.
  const char* kTwo = "Convolution does not support more than 1 runtime tensor";
  const char* kGroup = "Convolution does not support more than 1 group";
  struct Row {
    const char* label;
    std::unique_ptr<NodeShader> shader;
    Node node;
    absl::StatusCode code;
    std::string message;
  };
  std::vector<Row> rows;
  rows.push_back({"conv two tensors", NewConvolutionNodeShader(),
                  node("convolution_2d", ConvAttr(8, 3, 4), {s, s}),
                  kUnimplemented, kTwo});
  rows.push_back({"conv groups", NewConvolutionNodeShader(),
                  node("convolution_2d", grouped, {s}), kUnimplemented,
                  kGroup});
  rows.push_back({"1x1 two tensors", NewConvolution1x1NodeShader(),
                  node("convolution_2d", ConvAttr(8, 1, 4), {s, s}),
                  kUnimplemented, kTwo});
  rows.push_back({"1x1 kernel", NewConvolution1x1NodeShader(),
                  node("convolution_2d", ConvAttr(8, 3, 4), {s}),
                  kUnimplemented, "Height and width should be 1."});
  rows.push_back({"1x1 dilation", NewConvolution1x1NodeShader(),
                  node("convolution_2d", dilated, {s}), kUnimplemented,
                  "Dilations are not supported."});
  rows.push_back({"1x1 stride", NewConvolution1x1NodeShader(),
                  node("convolution_2d", ConvAttr(8, 1, 4, 2), {s}),
                  kUnimplemented, "Strides are not supported."});
  rows.push_back({"1x1 padding", NewConvolution1x1NodeShader(),
                  node("convolution_2d", ConvAttr(8, 1, 4, 1, 1), {s}),
                  kUnimplemented, "Padding is not supported."});
  rows.push_back({"1x1 groups", NewConvolution1x1NodeShader(),
                  node("convolution_2d", grouped, {s}), kUnimplemented,
                  kGroup});
  rows.push_back(
      {"depthwise two tensors", NewDepthwiseConvolutionNodeShader(),
       node("depthwise_convolution", depthwise, {s, s}), kUnimplemented,
       "DepthWise Convolution does not support more than 1 runtime tensor"});
  rows.push_back(
      {"transposed two tensors", NewConvolutionTransposedNodeShader(),
       node("convolution_transposed", transposed, {s, s}), kUnimplemented,
       "Convolution Transposed does not support more than 1 runtime tensor"});
  rows.push_back({"transposed padding", NewConvolutionTransposedNodeShader(),
                  node("convolution_transposed", transposed, {s}),
                  kUnimplemented,
                  "convolution_transposed: prepended padding 3x1 exceeds "
                  "kernel - 1 of the 3x3 kernel"});
  rows.push_back({"fully connected 4x4", NewFullyConnectedNodeShader(),
                  node("fully_connected", fc, {s}), kUnimplemented,
                  "fully_connected: input of 4x4 positions"});
  rows.push_back({"aligned three", NewAlignedConcatNodeShader(),
                  node("concat", Along(Axis::CHANNELS), {s, s, s}), kInvalid,
                  "This case is not supported by aligned concat"});
  rows.push_back({"aligned unaligned", NewAlignedConcatNodeShader(),
                  node("concat", Along(Axis::CHANNELS), {s, {1, 4, 4, 3}}),
                  kInvalid, "This case is not supported by aligned concat"});
  rows.push_back({"flat width, another height", NewFlatConcatNodeShader(),
                  node("concat", Along(Axis::WIDTH), {s, {1, 3, 4, 4}}),
                  kInvalid, "This case is not supported by flat concat"});
  rows.push_back({"any channel along width", NewConcatNodeShader(),
                  node("concat", Along(Axis::WIDTH), {s, s}), kUnimplemented,
                  "This case is not supported by concat"});
  rows.push_back({"any channel one input", NewConcatNodeShader(),
                  node("concat", Along(Axis::CHANNELS), {s}), kUnimplemented,
                  "This case is not supported by concat"});
  rows.push_back({"aligned batch", NewAlignedConcatNodeShader(),
                  node("concat", Along(Axis::BATCH), {s, s}), kInvalid,
                  "This case is not supported by aligned concat"});
  rows.push_back({"flat batch", NewFlatConcatNodeShader(),
                  node("concat", Along(Axis::BATCH), {s, s}), kInvalid,
                  "This case is not supported by flat concat"});
  rows.push_back({"any channel batch", NewConcatNodeShader(),
                  node("concat", Along(Axis::BATCH), {s, s}), kUnimplemented,
                  "This case is not supported by concat"});
  // Besides the status, each row checks that the refusal comes before any output: the text stays
  // "untouched" and no objects are added.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    GeneratedCode code;
    code.source_code = "untouched";
    const absl::Status status = row.node.Generate(*row.shader, &code);
    EXPECT_EQ(status.code(), row.code) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(row.message));
    EXPECT_EQ(code.source_code, "untouched");
    EXPECT_TRUE(code.objects.empty());
  }
}

// One shader paired with a node that it must accept.
struct Form {
  std::string label;
  std::unique_ptr<NodeShader> shader;
  Node node;
};

std::vector<Form> AllForms() {
  const GpuInfo any;
  const auto conv = [&](Convolution2DAttributes attr, const Shape& in,
                        const Shape& out) {
    return Node{"convolution_2d", std::move(attr), {in}, out, any};
  };
  std::vector<Form> forms;
  forms.push_back({"conv 3x3 padded", NewConvolutionNodeShader(),
                   conv(ConvAttr(6, 3, 5, 1, 1), {1, 5, 6, 5}, {1, 5, 6, 6})});
  forms.push_back({"conv 3x3 valid stride 2", NewConvolutionNodeShader(),
                   conv(ConvAttr(6, 3, 5, 2), {1, 5, 6, 5}, {1, 2, 2, 6})});
  forms.push_back(
      {"conv 5x5 loops", NewConvolutionNodeShader(),
       conv(ConvAttr(6, 5, 5, 1, 2, false), {1, 5, 6, 5}, {1, 5, 6, 6})});
  // Widths 7, 6 and 8 give 1, 2 and 4 pixels per invocation, as in the multiplier test's rows.
  for (int width : {7, 6, 8}) {
    forms.push_back({absl::StrCat("conv 1x1 width ", width),
                     NewConvolution1x1NodeShader(),
                     conv(ConvAttr(6, 1, 5), {1, 3, width, 5},
                          {1, 3, width, 6})});
  }
  DepthwiseConvolution2DAttributes depthwise;
  static_cast<Convolution2DAttributes&>(depthwise) = ConvAttr(2, 3, 3, 1, 1);
  forms.push_back({"depthwise 3x3 m2", NewDepthwiseConvolutionNodeShader(),
                   {"depthwise_convolution", depthwise, {{1, 5, 6, 3}},
                    {1, 5, 6, 6}, any}});
  // The first depthwise form already holds its own copy of the attributes, so reassigning here
  // changes only the second: 5x5 with 25 positions takes the loop form.
  static_cast<Convolution2DAttributes&>(depthwise) = ConvAttr(1, 5, 5, 1, 2);
  forms.push_back({"depthwise 5x5", NewDepthwiseConvolutionNodeShader(),
                   {"depthwise_convolution", depthwise, {{1, 5, 6, 5}},
                    {1, 5, 6, 5}, any}});
  ConvolutionTransposedAttributes transposed;
  transposed.weights = Weights(5, 4, 4, 3);
  transposed.bias = Bias(5);
  transposed.stride = HW(2, 2);
  transposed.padding.prepended = HW(1, 1);
  transposed.padding.appended = HW(1, 1);
  forms.push_back({"transposed 4x4 s2", NewConvolutionTransposedNodeShader(),
                   {"convolution_transposed", transposed, {{1, 3, 3, 3}},
                    {1, 6, 6, 5}, any}});
  FullyConnectedAttributes fc;
  fc.weights = Weights(10, 1, 1, 6);
  forms.push_back({"fully connected", NewFullyConnectedNodeShader(),
                   {"fully_connected", fc, {{1, 1, 1, 6}}, {1, 1, 1, 10},
                    any}});
  // Added after the first form copied fc, so that form stays without bias and only this one has
  // it.
  fc.bias = Bias(10);
  forms.push_back({"fully connected bias", NewFullyConnectedNodeShader(),
                   {"fully_connected", fc, {{1, 1, 1, 6}}, {1, 1, 1, 10},
                    any}});
  forms.push_back({"concat aligned", NewAlignedConcatNodeShader(),
                   ConcatNode(Axis::CHANNELS, {{1, 2, 3, 8}, {1, 2, 3, 4}},
                              {1, 2, 3, 12})});
  forms.push_back({"concat height", NewFlatConcatNodeShader(),
                   ConcatNode(Axis::HEIGHT, {{1, 2, 3, 5}, {1, 3, 3, 5}},
                              {1, 5, 3, 5})});
  forms.push_back({"concat width", NewFlatConcatNodeShader(),
                   ConcatNode(Axis::WIDTH, {{1, 2, 3, 5}, {1, 2, 5, 5}},
                              {1, 2, 8, 5})});
  forms.push_back(
      {"concat any 3 + 5", NewConcatNodeShader(),
       ConcatNode(Axis::CHANNELS, {{1, 2, 3, 3}, {1, 2, 3, 5}}, {1, 2, 3, 8})});
  // 2 + 1 + 7 = 10 channels spans three slices, exercising a one-channel input followed by an
  // input that needs both stages.
  forms.push_back({"concat any 2 + 1 + 7", NewConcatNodeShader(),
                   ConcatNode(Axis::CHANNELS,
                              {{1, 2, 3, 2}, {1, 2, 3, 1}, {1, 2, 3, 7}},
                              {1, 2, 3, 10})});
  return forms;
}

TEST(WeightsCompileTest, EveryFormCompilesForVulkan) {
  for (const Form& form : AllForms()) {
    SCOPED_TRACE(form.label);
    GeneratedCode generated;
    const absl::Status made = form.node.Generate(*form.shader, &generated);
    ASSERT_TRUE(made.ok()) << made;
    // Unfused: the compiler drops the in-place markers before generation.
    for (int i = 0; i < 4; ++i) {
      generated.source_code = absl::StrReplaceAll(
          generated.source_code,
          {{absl::StrCat("$inplace_update:result", i, "$"), ""}});
    }
    // A zero x means the shader left the workload to the caller. It is filled with width, height
    // and ceil(channels / 4); for example an output of {1, 5, 6, 6} gives (6, 5, 2).
    if (generated.workload.x == 0) {
      const Shape& out = form.node.output;
      generated.workload = Vec3<uint32_t>(
          static_cast<uint32_t>(out[2]), static_cast<uint32_t>(out[1]),
          static_cast<uint32_t>((out[3] + 3) / 4));
    }
    ExpectCompilesEveryWay(generated, form.node.inputs, form.node.output);
  }
}

}  // namespace
}  // namespace weight_shaders_test
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
