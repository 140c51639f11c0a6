// The element-wise node shaders compiled, fused and run on the machine's
// device through the delegate's steps, against the runtime's CPU kernels.

#include "delegates/gpu/vulkan/testing/delegate_harness.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/environment_for_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "sorvane/testing/oracle/oracle.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::testing::HasSubstr;

// Refusals a row may end in: operators without a node shader here, batches
// the shaders do not address, and constants the two-argument functions do
// not take (per position, or a first operand smaller than the second).
bool IsExpectedRefusal(const absl::Status& status) {
  // Matches by message text, except that any kUnimplemented status counts whatever its message. An
  // ok status has no message and code kOk, so it never counts as a refusal.
  const std::string message(status.message());
  return absl::StrContains(message, "No node shader for") ||
         absl::StrContains(message, "has batch 2") ||
         absl::StrContains(message,
                           "Couldn't read scalar of const vector data") ||
         status.code() == absl::StatusCode::kUnimplemented;
}

// One parameter set for the family test. `label` names the road, and with its spaces removed it
// names the instantiated test.
struct RoadSetting {
  oracle::Precision precision;
  ObjectType object_type;
  std::string label;
};

// The order matters: ConsumersFusedIntoThePointwiseConvolution picks entries 0 and 3 by index as
// F32 buffers and F16 textures.
const RoadSetting kSettings[] = {
    {oracle::Precision::kF32, ObjectType::BUFFER, "F32 buffers"},
    {oracle::Precision::kF16, ObjectType::BUFFER, "F16 buffers"},
    {oracle::Precision::kF32, ObjectType::TEXTURE, "F32 textures"},
    {oracle::Precision::kF16, ObjectType::TEXTURE, "F16 textures"},
};

// Runs `family` on `road`: every row passes or is refused by design.
// Returns the names of the rows that passed.
std::vector<std::string> RunFamily(oracle::Road& road,
                                   const std::string& family) {
  // A table that cannot be read is recorded as a nonfatal failure, and an empty list is returned.
  // The caller's lower-bound count checks then fail as well.
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable(family);
  EXPECT_TRUE(cases.ok()) << cases.status();
  std::vector<std::string> passed;
  if (!cases.ok()) return passed;
  for (const oracle::Case& c : *cases) {
    const oracle::RowResult result = oracle::CheckCase(road, c);
    if (result.passed) {
      passed.push_back(c.name);
    } else if (result.status.ok() || !IsExpectedRefusal(result.status)) {
      ADD_FAILURE() << road.name() << ": " << result.ToString();
    }
  }
  return passed;
}

// Counts names, not occurrences: StrContains gives a bool that adds 0 or 1 for each name.
int CountContaining(const std::vector<std::string>& names,
                    const std::string& part) {
  int count = 0;
  for (const std::string& name : names) count += absl::StrContains(name, part);
  return count;
}

class DelegateRoadFamilyTest : public ::testing::TestWithParam<RoadSetting> {
};

TEST_P(DelegateRoadFamilyTest, ElementwiseAndChainFamiliesMatchTheCpu) {
  {
    const RoadSetting& setting = GetParam();
    // NewElementwiseMapNodeShader is passed as a plain function, which converts to
    // NodeShaderFactory. Object type comes from the parameter, not from MakeDelegateRoad's
    // default.
    std::unique_ptr<oracle::Road> road = MakeDelegateRoad(
        absl::StrCat("delegate ", setting.label), setting.precision,
        NewElementwiseMapNodeShader, setting.object_type);
    const std::vector<std::string> elementwise =
        RunFamily(*road, "elementwise");
    // Constants on either side, every channel count of the table.
    EXPECT_GE(CountContaining(elementwise, "constant first"), 10);
    EXPECT_GE(CountContaining(elementwise, "constant second"), 10);
    EXPECT_GE(CountContaining(elementwise, "RSQRT"), 5);
    // Lower bounds only. Rows beyond these may pass or be refused, so the table can grow without
    // this test changing.
    EXPECT_GE(elementwise.size(), 150u);
    const std::vector<std::string> chain = RunFamily(*road, "chain");
    // Chains of ADD and LOGISTIC only are built from these shaders.
    absl::StatusOr<std::vector<oracle::Case>> chains =
        oracle::CaseTable("chain");
    ASSERT_TRUE(chains.ok());
    for (const oracle::Case& c : *chains) {
      // Rows naming CONV or POOL need shaders outside NewElementwiseMapNodeShader's element-wise
      // set and are left to refusal. Every other chain row must appear among the passed names.
      if (!absl::StrContains(c.name, "CONV") &&
          !absl::StrContains(c.name, "POOL")) {
        // Exactly one passed name must contain the row's name. This also fails if the row's name
        // is a substring of another passed name.
        EXPECT_EQ(CountContaining(chain, c.name), 1) << c.name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DelegateRoadFamilyTest, ::testing::ValuesIn(kSettings),
    [](const ::testing::TestParamInfo<RoadSetting>& info) {
      // Test names may not hold spaces, so "F16 textures" becomes "F16textures".
      std::string name = info.param.label;
      name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
      return name;
    });

// Hands every node shader the constant as the second operand, as a
// compiler that ignored the model's operand order would.
class ConstantAlwaysSecond : public NodeShader {
 public:
  // Rewrites only ElementwiseAttributes. Every other operation reaches the inner shaders
  // unchanged.
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    // The context is const, so the attributes are copied into a local any that can be changed.
    std::any attr = ctx.op_attr;
    // The pointer form of any_cast returns null when the held type differs, so non-element-wise
    // attributes skip the rewrite.
    if (auto* elementwise = std::any_cast<ElementwiseAttributes>(&attr)) {
      elementwise->runtime_tensor_is_second = false;
    }
    // Aggregate initialisation: the fields must be listed in GenerationContext's member order.
    const GenerationContext changed = {ctx.gpu_info,     ctx.compiler_options,
                                       ctx.op_type,      attr,
                                       ctx.input_shapes, ctx.output_shapes};
    return inner_->GenerateCode(changed, generated_code);
  }

 private:
  const std::unique_ptr<NodeShader> inner_ = NewElementwiseMapNodeShader();
};

// Subtraction is not commutative, so swapping operands changes the result: 2 - 5 is -3, but 5 - 2
// is 3. Each selected row must therefore run yet mismatch the CPU.
TEST(DelegateRoadTest, ConstantAlwaysSecondFailsTheConstantFirstRows) {
  std::unique_ptr<oracle::Road> road =
      MakeDelegateRoad("constant always second", oracle::Precision::kF32,
                       [] { return std::make_unique<ConstantAlwaysSecond>(); });
  absl::StatusOr<std::vector<oracle::Case>> cases =
      oracle::CaseTable("elementwise");
  ASSERT_TRUE(cases.ok());
  int caught = 0;
  for (const oracle::Case& c : *cases) {
    // Only SUB rows of shape 1x3x4x… with a scalar constant first are tried.
    if (!absl::StartsWith(c.name, "SUB 1x3x4x") ||
        !absl::StrContains(c.name, "scalar constant first")) {
      continue;
    }
    const oracle::RowResult result = oracle::CheckCase(*road, c);
    // An ok status makes the failure a numeric mismatch rather than a refusal, which would prove
    // nothing about operand order.
    EXPECT_TRUE(result.status.ok()) << result.status;
    EXPECT_FALSE(result.passed) << c.name;
    ++caught;
  }
  // At least five such rows must exist and be caught, so the check cannot pass on an empty
  // selection.
  EXPECT_GE(caught, 5);
}

class DelegateGraphTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp ends the test before any device work when no environment was created.
  void SetUp() override {
    device_.Create();
    ASSERT_NE(device_.environment, nullptr);
  }

  // x -> `type` -> y, one node.
  GraphFloat32 OneNode(const std::string& type, const BHWC& shape,
                       std::any attributes = {}) {
    // x is created first and y second. The tests address them as value 0 and value 1, as in {{0,
    // in}} and outputs.at(1).
    GraphFloat32 graph;
    Value* x = graph.NewValue();
    x->tensor.shape = shape;
    x->tensor.type = DataType::FLOAT32;
    Value* y = graph.NewValue();
    y->tensor.shape = shape;
    y->tensor.type = DataType::FLOAT32;
    Node* node = graph.NewNode();
    node->operation.type = type;
    node->operation.attributes = std::move(attributes);
    // EXPECT, not ASSERT, because gtest's ASSERT macros can only be used in functions returning
    // void.
    EXPECT_TRUE(graph.AddConsumer(node->id, x->id).ok());
    EXPECT_TRUE(graph.SetProducer(node->id, y->id).ok());
    return graph;
  }

  EnvironmentForTest device_;
};

TEST_F(DelegateGraphTest, PaddingLanesStayZeroAfterLogRsqrtAndExp) {
  const std::unique_ptr<NodeShader> shader = NewElementwiseMapNodeShader();
  for (const char* type : {"log", "rsqrt", "exp"}) {
    for (int c : {3, 5}) {
      for (bool half : {false, true}) {
        SCOPED_TRACE(absl::StrCat(type, " C=", c, half ? " F16" : " F32"));
        // Six pixels per slice. With C=3 one slice has padding lane 3; with C=5 the second slice
        // has padding lanes 1 to 3.
        const BHWC shape(1, 2, 3, c);
        GraphFloat32 graph = OneNode(type, shape);
        // Zeros and large values: -Inf, +Inf and Inf in real lanes.
        std::vector<float> in(shape.DimensionsProduct());
        for (size_t i = 0; i < in.size(); ++i) {
          // Repeats 0, 100, 0.25. Index 0 is zero, so log gives -Inf and rsqrt gives +Inf there,
          // and exp(100) exceeds the float range.
          in[i] = i % 3 == 0 ? 0.0f : (i % 3 == 1 ? 100.0f : 0.25f);
        }
        CompilationOptions options;
        options.allow_precision_loss = half;
        options.push_constant_parameters = true;
        absl::StatusOr<DelegateRun> run = RunOnDelegate(
            *device_.environment, graph, *shader, options, {{0, in}});
        ASSERT_TRUE(run.ok()) << run.status();
        // PHWC4 layout of value 1: slices outermost, then the six pixels, then four lanes.
        const std::vector<float>& raw = run->raw_outputs.at(1);
        // Rounds up: C=3 gives 1 slice, C=5 gives 2.
        const int slices = (c + 3) / 4;
        for (int s = 0; s < slices; ++s) {
          for (int p = 0; p < 6; ++p) {
            for (int lane = 0; lane < 4; ++lane) {
              // Real lanes are skipped. For C=5, slice 1, pixel 2, lane 2 is channel 6 ≥ 5, so it
              // checks raw[(6+2)*4+2] = raw[34], which must be exactly zero, not log(0).
              if (s * 4 + lane < c) continue;
              EXPECT_EQ(raw[(s * 6 + p) * 4 + lane], 0.0f)
                  << "slice " << s << " texel " << p << " lane " << lane;
            }
          }
        }
        const std::vector<float>& out = run->outputs.at(1);
        // `type` is a const char*, so it is wrapped in std::string to compare text rather than
        // pointers. Only log and rsqrt have a known value at out[0].
        if (std::string(type) == "log") {
          EXPECT_EQ(out[0], -std::numeric_limits<float>::infinity());
        } else if (std::string(type) == "rsqrt") {
          EXPECT_EQ(out[0], std::numeric_limits<float>::infinity());
        }
      }
    }
  }
}

// x [1, 2, 8, 4] -> a 1x1 convolution to 3 channels -> `op` (with the
// constant `constant` first when given) -> y; with `then_conv` a second 1x1
// convolution of y back to 4 channels follows. Positive weights: the
// convolution's real channels are positive, its padding lane zero.
std::string PointwiseThen(tflite::BuiltinOperator op,
                          std::optional<float> constant, bool then_conv) {
  using ::orvanta::model_tools::ModelEditor;
  ModelEditor m;
  // Builds a 1x1 VALID convolution with stride 1, keeping 2x8 pixels. Weights are 0.0625*(1+i%5),
  // from 0.0625 to 0.3125, and every bias is 0.125. Positive inputs therefore give positive
  // outputs, which log and rsqrt accept. Returns the output tensor's index.
  const auto conv = [&](int in, int from, int to, const std::string& name) {
    std::vector<float> weights(to * from);
    for (size_t i = 0; i < weights.size(); ++i) {
      weights[i] = 0.0625f * static_cast<float>(1 + i % 5);
    }
    // Filter shape {to, 1, 1, from}: one weight per output and input channel pair.
    const int filter = m.AddConstTensor(name + "_w", tflite::TensorType_FLOAT32,
                                        {to, 1, 1, from}, weights);
    const int bias = m.AddConstTensor(name + "_b", tflite::TensorType_FLOAT32,
                                      {to}, std::vector<float>(to, 0.125f));
    const int out =
        m.AddTensor(name, tflite::TensorType_FLOAT32, {1, 2, 8, to});
    tflite::Conv2DOptionsT options;
    options.padding = tflite::Padding_VALID;
    options.stride_w = options.stride_h = 1;
    options.dilation_w_factor = options.dilation_h_factor = 1;
    tflite::BuiltinOptionsUnion u;
    u.Set(options);
    m.AddOperator(tflite::BuiltinOperator_CONV_2D, {in, filter, bias}, {out},
                  std::move(u));
    return out;
  };
  const int x = m.AddTensor("x", tflite::TensorType_FLOAT32, {1, 2, 8, 4});
  const int c = conv(x, 4, 3, "c");
  int y = m.AddTensor("y", tflite::TensorType_FLOAT32, {1, 2, 8, 3});
  // The scalar constant is listed as the first input, so DIV computes 1 / conv and POW computes 2
  // ^ conv.
  if (constant.has_value()) {
    const int k = m.AddConstTensor("k", tflite::TensorType_FLOAT32, {1},
                                   std::vector<float>{*constant});
    m.AddOperator(op, {k, c}, {y});
  } else {
    m.AddOperator(op, {c}, {y});
  }
  // With `then_conv` the model output becomes the second convolution's tensor, not y.
  if (then_conv) y = conv(y, 3, 4, "z");
  m.SetInputs({x});
  m.SetOutputs({y});
  return m.Serialize();
}

// Element-wise consumers fused in place into the pointwise convolution,
// which computes several pixels per invocation (four here, the width being
// 8): each pasted copy compiles (LOG and RSQRT declare constants), and
// the padding lane stays zero whatever the consumer makes of a zero (1 / 0,
// exp(0)), so a following convolution sees no Inf.
TEST_F(DelegateGraphTest, ConsumersFusedIntoThePointwiseConvolution) {
  using tflite::BuiltinOperator;
  const struct {
    const char* name;
    BuiltinOperator op;
    std::optional<float> constant;
    bool then_conv;
  } rows[] = {
      {"LOG", tflite::BuiltinOperator_LOG, std::nullopt, false},
      {"RSQRT", tflite::BuiltinOperator_RSQRT, std::nullopt, false},
      {"EXP", tflite::BuiltinOperator_EXP, std::nullopt, false},
      {"DIV constant first", tflite::BuiltinOperator_DIV, 1.0f, false},
      {"POW constant first", tflite::BuiltinOperator_POW, 2.0f, false},
      {"DIV constant first, then a convolution", tflite::BuiltinOperator_DIV,
       1.0f, true},
  };
  const std::unique_ptr<NodeShader> shader = NewElementwiseMapNodeShader();
  oracle::TensorData x;
  x.name = "x";
  x.shape = {1, 2, 8, 4};
  // 64 = 1*2*8*4 floats, from 0.5 + 0.0625*(i%13), which is 0.5 to 1.25, all positive.
  std::vector<float> values(64);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = 0.5f + 0.0625f * static_cast<float>(i % 13);
  }
  // Input bytes are the floats' native bytes, as the oracle's TensorData holds them.
  x.bytes.assign(reinterpret_cast<const char*>(values.data()),
                 values.size() * sizeof(float));
  for (const auto& row : rows) {
    const std::string model =
        PointwiseThen(row.op, row.constant, row.then_conv);
    // The expected values come once per row from the CPU reference road and are reused for both
    // settings.
    absl::StatusOr<oracle::Tensors> want =
        oracle::MakeReferenceRoad()->Run(model, {x});
    ASSERT_TRUE(want.ok()) << want.status();
    std::vector<float> expected((*want)[0].bytes.size() / sizeof(float));
    std::memcpy(expected.data(), (*want)[0].bytes.data(),
                (*want)[0].bytes.size());
    // F32 buffers, F16 textures.
    for (const RoadSetting& setting : {kSettings[0], kSettings[3]}) {
      SCOPED_TRACE(absl::StrCat(row.name, ", ", setting.label));
      const bool half = setting.precision == oracle::Precision::kF16;
      // Imported again for every setting, because RunOnDelegate transforms the graph in place.
      absl::StatusOr<RoadGraph> road_graph = ImportForRoad(model, {x});
      ASSERT_TRUE(road_graph.ok()) << road_graph.status();
      CompilationOptions options;
      options.allow_precision_loss = half;
      // Fusion is on, so the element-wise node can be pasted into the convolution rather than run
      // alone.
      options.fuse_operations = true;
      options.push_constant_parameters = true;
      options.preferred_object_type = setting.object_type;
      options.reference_object_type = setting.object_type;
      absl::StatusOr<DelegateRun> run =
          RunOnDelegate(*device_.environment, road_graph->graph, *shader,
                        options, road_graph->inputs);
      ASSERT_TRUE(run.ok()) << run.status();
      // One shader means the element-wise node was fused into the convolution. A second
      // convolution adds one more.
      EXPECT_EQ(run->shaders, row.then_conv ? 2 : 1) << "fused in place";
      const ValueId y = road_graph->output_ids[0];
      const std::vector<float>& got = run->outputs.at(y);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // Relative tolerance: an expected 2 allows 3e-5 in F32 and 3e-2 in F16.
        EXPECT_NEAR(got[i], expected[i],
                    (half ? 1e-2f : 1e-5f) * (1 + std::fabs(expected[i])))
            << i;
      }
      // Only when y is the 3-channel element-wise output does lane 3 of each pixel pad. After the
      // second convolution y has 4 real channels.
      if (!row.then_conv) {
        const std::vector<float>& raw = run->raw_outputs.at(y);
        // 2*8 = 16 pixels × 4 lanes, one slice.
        ASSERT_EQ(raw.size(), 64u);
        for (int pixel = 0; pixel < 16; ++pixel) {
          EXPECT_EQ(raw[pixel * 4 + 3], 0.0f) << "padding lane of " << pixel;
        }
      }
    }
  }
}

// One channel's mean(x^2) - mean(x)^2 is 0 on the CPU. At half precision
// on images, x^2 stored to an image and x^2 kept in fused code must be one
// number, or the difference goes below zero and its rsqrt is NaN.
TEST(DelegateRoadTest, HalfImagesHoldWhatFusedCodeHolds) {
  // Textures at F16 are the setting where image storage and fused arithmetic can round
  // differently.
  std::unique_ptr<oracle::Road> road =
      MakeDelegateRoad("F16 textures", oracle::Precision::kF16,
                       NewElementwiseMapNodeShader, ObjectType::TEXTURE);
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("fusion");
  ASSERT_TRUE(cases.ok()) << cases.status();
  int checked = 0;
  for (const oracle::Case& c : *cases) {
    // Exactly two rows must match both the name part and the 1x6x5x1 shape ending, per the check
    // at the end.
    if (!absl::StrContains(c.name, "normalization of squares") ||
        !absl::EndsWith(c.name, "1x6x5x1")) {
      continue;
    }
    const oracle::RowResult result = oracle::CheckCase(*road, c);
    EXPECT_TRUE(result.passed) << result.ToString();
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

// QUANTIZE then DEQUANTIZE, which the import makes fake quantization, on
// the device against the runtime's CPU kernels.
TEST(DelegateRoadTest, QuantizeThenDequantizeMatchesTheCpu) {
  using ::orvanta::model_tools::ModelEditor;
  ModelEditor m;
  const int x = m.AddTensor("x", tflite::TensorType_FLOAT32, {1, 3, 4, 5});
  const int q = m.AddTensor("q", tflite::TensorType_UINT8, {1, 3, 4, 5});
  // Scale 1/64, zero point 128: uint8 0..255 maps to (q-128)/64, which is -2 to 127/64 ≈ 1.984.
  m.SetQuantization(q, {1.0f / 64}, {128});
  const int y = m.AddTensor("y", tflite::TensorType_FLOAT32, {1, 3, 4, 5});
  m.AddOperator(tflite::BuiltinOperator_QUANTIZE, {x}, {q});
  m.AddOperator(tflite::BuiltinOperator_DEQUANTIZE, {q}, {y});
  m.SetInputs({x});
  m.SetOutputs({y});
  const std::string model = m.Serialize();
  // Beyond the quantized range (-2 to 1.98) too, where it clamps.
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 11);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  std::vector<float> values((*inputs)[0].bytes.size() / sizeof(float));
  std::memcpy(values.data(), (*inputs)[0].bytes.data(),
              (*inputs)[0].bytes.size());
  // Scaling by 2.5 moves values outside the quantized range; 1.0, for example, becomes 2.5 and
  // clamps to 1.984.
  for (float& v : values) v *= 2.5f;
  // The scaled floats are written back into the same bytes, so the tensor size is unchanged.
  std::memcpy((*inputs)[0].bytes.data(), values.data(),
              (*inputs)[0].bytes.size());
  std::unique_ptr<oracle::Road> road =
      MakeDelegateRoad("fake quantization", oracle::Precision::kF32,
                       NewElementwiseMapNodeShader);
  const oracle::RowResult result =
      oracle::CheckModel(*road, "QUANTIZE, DEQUANTIZE", model, *inputs);
  EXPECT_TRUE(result.passed) << result.ToString();
}

TEST_F(DelegateGraphTest, RefusalsReachTheCallerByName) {
  // A 2x3x4 constant against a 4x3x4 output: heights 2 and 4 neither match nor are 1.
  ElementwiseAttributes hwc;
  Tensor<HWC, DataType::FLOAT32> constant;
  constant.shape = HWC(2, 3, 4);
  constant.data.assign(24, 1.0f);
  hwc.param = constant;
  ElementwiseAttributes big_int;
  // 16777217 is 2^24+1, the first integer a float32 cannot hold exactly.
  big_int.param = std::variant<float, int32_t, uint32_t>(int32_t{16777217});
  struct Row {
    const char* label;
    GraphFloat32 graph;
    absl::StatusCode code;
    const char* message;
  };
  Row rows[] = {
      {"batch", OneNode("abs", BHWC(2, 2, 3, 4)),
       absl::StatusCode::kFailedPrecondition, "Value 0 has batch 2"},
      {"constant of another shape", OneNode("add", BHWC(1, 4, 3, 4), hwc),
       absl::StatusCode::kInvalidArgument,
       "does not broadcast to the output 4x3x4"},
      {"inexact integer", OneNode("subtract", BHWC(1, 2, 3, 4), big_int),
       absl::StatusCode::kInvalidArgument, "16777217"},
      {"no shader", OneNode("transpose", BHWC(1, 2, 3, 4)),
       absl::StatusCode::kUnimplemented, "No node shader for transpose"},
  };
  const std::unique_ptr<NodeShader> shader = NewElementwiseMapNodeShader();
  for (Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Value 0 is x from OneNode; its shape sizes the input.
    const BHWC shape = row.graph.GetValue(0)->tensor.shape;
    absl::StatusOr<DelegateRun> run = RunOnDelegate(
        *device_.environment, row.graph, *shader, CompilationOptions(),
        {{0, std::vector<float>(shape.DimensionsProduct(), 1.0f)}});
    // Both the code and the message text must reach the caller unchanged through RunOnDelegate.
    EXPECT_EQ(run.status().code(), row.code) << run.status();
    EXPECT_THAT(run.status().message(), HasSubstr(row.message));
  }
}

// The weight-carrying and concatenation node shaders on the device, with
// the device seen as other makes, whose multipliers and work groups differ.
namespace weight_roads {

// The machine's device description with the vendor and model of `name`
// (its limits stay the machine's); AMD gets shader-core counts.
class FakedDevice : public NodeShader {
 public:
  // An empty `name` keeps the machine's own description.
  explicit FakedDevice(std::string name) : name_(std::move(name)) {}

  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    // The description is copied, so the caller's GpuInfo is never changed.
    GpuInfo info = *ctx.gpu_info;
    if (!name_.empty()) {
      // Fills the vendor and model fields of the copy from `name`, keeping the machine's API.
      GetGpuInfoFromDeviceDescription(name_, info.gpu_api, &info);
      // When IsAMD holds, the shader-core counts are set to 1 each.
      if (info.IsAMD()) {
        info.amd_info.shader_engines = 1;
        info.amd_info.shader_arrays_per_engine = 1;
        info.amd_info.compute_units_per_shader_array = 1;
      }
    }
    // Points at the local `info`, which lives only until this call returns. The inner shader must
    // not keep the pointer.
    const GenerationContext changed = {&info,          ctx.compiler_options,
                                       ctx.op_type,    ctx.op_attr,
                                       ctx.input_shapes, ctx.output_shapes};
    return inner_->GenerateCode(changed, generated_code);
  }

 private:
  const std::string name_;
  const std::unique_ptr<NodeShader> inner_ = NewElementwiseMapNodeShader();
};

struct DeviceSetting {
  oracle::Precision precision;
  std::string device;
  std::string label;
};

// Each description appears at F32 and at F16. An empty device string means the machine's own
// description, unaltered.
const DeviceSetting kDevices[] = {
    {oracle::Precision::kF32, "", "F32 this device"},
    {oracle::Precision::kF16, "", "F16 this device"},
    {oracle::Precision::kF32, "Mali-G78", "F32 Mali"},
    {oracle::Precision::kF16, "Mali-G78", "F16 Mali"},
    {oracle::Precision::kF32, "AMD Radeon RX 6800", "F32 AMD"},
    {oracle::Precision::kF16, "AMD Radeon RX 6800", "F16 AMD"},
    {oracle::Precision::kF32, "Adreno (TM) 630", "F32 Adreno 630"},
    {oracle::Precision::kF16, "Adreno (TM) 630", "F16 Adreno 630"},
};

// Rows refused by design: batches, and concatenation along the batch axis.
bool IsRefusedByDesign(const absl::Status& status) {
  // Adds batch and batch-axis concatenation refusals to those of the element-wise families.
  return IsExpectedRefusal(status) ||
         absl::StrContains(status.message(), "only batch 1 is supported") ||
         absl::StrContains(status.message(), "is not supported by");
}

// The rows of `family` whose names start with `prefix` on `road`: each
// passes or is refused by design. Returns the names of those that passed.
std::vector<std::string> RunRows(oracle::Road& road, const std::string& family,
                                 const std::string& prefix = "") {
  // Same as RunFamily, but filters by prefix. StartsWith with the empty default prefix is true for
  // every name.
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable(family);
  EXPECT_TRUE(cases.ok()) << cases.status();
  std::vector<std::string> passed;
  if (!cases.ok()) return passed;
  for (const oracle::Case& c : *cases) {
    if (!absl::StartsWith(c.name, prefix)) continue;
    const oracle::RowResult result = oracle::CheckCase(road, c);
    if (result.passed) {
      passed.push_back(c.name);
    } else if (result.status.ok() || !IsRefusedByDesign(result.status)) {
      ADD_FAILURE() << road.name() << ": " << result.ToString();
    }
  }
  return passed;
}

class WeightRoadTest : public ::testing::TestWithParam<DeviceSetting> {
 protected:
  // The device string is captured by value, so each factory call builds a FakedDevice with the
  // parameter's name. Object type stays the default, buffers.
  std::unique_ptr<oracle::Road> Road() const {
    const DeviceSetting& setting = GetParam();
    const std::string device = setting.device;
    return MakeDelegateRoad(
        absl::StrCat("delegate ", setting.label), setting.precision,
        [device] { return std::make_unique<FakedDevice>(device); });
  }
};

TEST_P(WeightRoadTest, ConvolutionFamilyMatchesTheCpu) {
  std::unique_ptr<oracle::Road> road = Road();
  const std::vector<std::string> conv = RunRows(*road, "conv");
  // Spaces around tokens such as " k1 " keep them from matching inside longer numbers like " k11
  // ".
  EXPECT_GE(conv.size(), 20u);
  EXPECT_GE(CountContaining(conv, " k1 "), 3);
  EXPECT_GE(CountContaining(conv, " k5"), 1);
  EXPECT_GE(CountContaining(conv, " d2 "), 1);
}

TEST_P(WeightRoadTest, DepthwiseFamilyMatchesTheCpu) {
  std::unique_ptr<oracle::Road> road = Road();
  const std::vector<std::string> depthwise = RunRows(*road, "depthwise");
  EXPECT_GE(depthwise.size(), 30u);
  EXPECT_GE(CountContaining(depthwise, " m2"), 3);
  EXPECT_GE(CountContaining(depthwise, " m3"), 2);
}

TEST_P(WeightRoadTest, FullyConnectedTransposedAndConcatMatchTheCpu) {
  std::unique_ptr<oracle::Road> road = Road();
  const std::vector<std::string> fc = RunRows(*road, "fully_connected");
  EXPECT_GE(fc.size(), 5u);
  const std::vector<std::string> transposed = RunRows(*road, "conv_transposed");
  EXPECT_GE(CountContaining(transposed, " k2 s2"), 1);
  EXPECT_GE(CountContaining(transposed, " k3 s1"), 1);
  EXPECT_GE(CountContaining(transposed, " k4 s2"), 1);
  EXPECT_GE(CountContaining(transposed, "x5 k"), 1);
  const std::vector<std::string> concat =
      RunRows(*road, "movement", "CONCATENATION");
  EXPECT_GE(CountContaining(concat, "channels 3 + 5"), 1);
  EXPECT_GE(CountContaining(concat, "12 inputs of 3 channels"), 1);
  EXPECT_GE(CountContaining(concat, "width 3 + 5 of 13"), 1);
  EXPECT_GE(CountContaining(concat, "axis 3"), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, WeightRoadTest, ::testing::ValuesIn(kDevices),
    [](const ::testing::TestParamInfo<DeviceSetting>& info) {
      std::string name = info.param.label;
      name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
      return name;
    });

// Reuses DelegateGraphTest's device set-up and adds multi-node graphs.
class WeightGraphTest : public DelegateGraphTest {
 protected:
  // x -> `type` -> y with shapes of their own.
  GraphFloat32 Chain(const std::vector<std::pair<std::string, std::any>>& ops,
                     const std::vector<BHWC>& shapes) {
    // Node i consumes value i and produces value i+1. `shapes` needs ops.size()+1 entries, and the
    // final output is value ops.size().
    GraphFloat32 graph;
    Value* in = graph.NewValue();
    in->tensor.shape = shapes[0];
    in->tensor.type = DataType::FLOAT32;
    for (size_t i = 0; i < ops.size(); ++i) {
      Value* out = graph.NewValue();
      out->tensor.shape = shapes[i + 1];
      out->tensor.type = DataType::FLOAT32;
      Node* node = graph.NewNode();
      node->operation.type = ops[i].first;
      node->operation.attributes = ops[i].second;
      EXPECT_TRUE(graph.AddConsumer(node->id, in->id).ok());
      EXPECT_TRUE(graph.SetProducer(node->id, out->id).ok());
      in = out;
    }
    return graph;
  }
};

// A weight tensor of the given OHWI shape filled with ones.
Tensor<OHWI, DataType::FLOAT32> Ones(int o, int h, int w, int i) {
  Tensor<OHWI, DataType::FLOAT32> t;
  t.shape = OHWI(o, h, w, i);
  t.data.assign(t.shape.DimensionsProduct(), 1.0f);
  return t;
}

// Log of 2 in 3 channels feeds weights of ones. Each output should be 3*log(2) ≈ 2.079, with no
// bias. A log(0) = -Inf padding lane multiplied into the sum would make it non-finite.
TEST_F(WeightGraphTest, LogsPaddingLanesDoNotReachTheWeights) {
  FullyConnectedAttributes fc;
  fc.weights = Ones(5, 1, 1, 3);
  Convolution2DAttributes pointwise;
  pointwise.weights = Ones(5, 1, 1, 3);
  pointwise.padding.prepended = HW(0, 0);
  pointwise.padding.appended = HW(0, 0);
  struct Row {
    const char* label;
    std::any attr;
    const char* type;
    BHWC in;
    BHWC out;
  };
  const Row rows[] = {
      {"fully connected", fc, "fully_connected", BHWC(1, 1, 1, 3),
       BHWC(1, 1, 1, 5)},
      {"pointwise", pointwise, "convolution_2d", BHWC(1, 2, 4, 3),
       BHWC(1, 2, 4, 5)},
  };
  const std::unique_ptr<NodeShader> shader = NewElementwiseMapNodeShader();
  for (const Row& row : rows) {
    for (bool half : {false, true}) {
      SCOPED_TRACE(absl::StrCat(row.label, half ? " F16" : " F32"));
      // The input and log output share `row.in`; only the weighted node changes the shape. The
      // output is value 2.
      GraphFloat32 graph =
          Chain({{"log", std::any()}, {row.type, row.attr}},
                {row.in, row.in, row.out});
      CompilationOptions options;
      options.allow_precision_loss = half;
      options.push_constant_parameters = true;
      absl::StatusOr<DelegateRun> run = RunOnDelegate(
          *device_.environment, graph, *shader, options,
          {{0, std::vector<float>(row.in.DimensionsProduct(), 2.0f)}});
      ASSERT_TRUE(run.ok()) << run.status();
      for (float v : run->outputs.at(2)) {
        EXPECT_TRUE(std::isfinite(v)) << v;
        EXPECT_NEAR(v, 3 * std::log(2.0f), 0.01f);
      }
    }
  }
}

TEST_F(WeightGraphTest, EveryWeightAndBiasLandsOnItsChannel) {
  // 5 inputs to 3 outputs with distinct weights and biases.
  Tensor<OHWI, DataType::FLOAT32> weights;
  weights.shape = OHWI(3, 1, 1, 5);
  // Weights run from -0.7 up to 0.7 in steps of 0.1. Index o*5+i holds the weight for output o and
  // input i.
  for (int k = 0; k < 15; ++k) weights.data.push_back(0.1f * k - 0.7f);
  Tensor<Linear, DataType::FLOAT32> bias;
  bias.shape = Linear(3);
  bias.data = {0.5f, -1.0f, 2.0f};
  const std::vector<float> in = {1, -2, 3, 0.5f, -1};
  std::vector<float> want(3);
  // For o=0: 0.5 + (-0.7*1 - 0.6*-2 - 0.5*3 - 0.4*0.5 - 0.3*-1) = 0.5 - 0.9 = -0.4.
  for (int o = 0; o < 3; ++o) {
    want[o] = bias.data[o];
    for (int i = 0; i < 5; ++i) want[o] += weights.data[o * 5 + i] * in[i];
  }
  FullyConnectedAttributes fc;
  fc.weights = weights;
  fc.bias = bias;
  Convolution2DAttributes pointwise;
  pointwise.weights = weights;
  pointwise.bias = bias;
  pointwise.padding.prepended = HW(0, 0);
  pointwise.padding.appended = HW(0, 0);
  const std::unique_ptr<NodeShader> shader = NewElementwiseMapNodeShader();
  for (const auto& [type, attr] :
       std::vector<std::pair<std::string, std::any>>{
           {"fully_connected", fc}, {"convolution_2d", pointwise}}) {
   // Both storage kinds, because 5 input channels span two slices: lanes 0 to 3, then lane 0 of
   // the next.
   for (ObjectType objects : {ObjectType::BUFFER, ObjectType::TEXTURE}) {
    SCOPED_TRACE(absl::StrCat(type, objects == ObjectType::BUFFER
                                        ? " buffers" : " textures"));
    GraphFloat32 graph =
        Chain({{type, attr}}, {BHWC(1, 1, 1, 5), BHWC(1, 1, 1, 3)});
    CompilationOptions options;
    options.push_constant_parameters = true;
    options.preferred_object_type = objects;
    options.reference_object_type = objects;
    absl::StatusOr<DelegateRun> run = RunOnDelegate(
        *device_.environment, graph, *shader, options, {{0, in}});
    ASSERT_TRUE(run.ok()) << run.status();
    const std::vector<float>& out = run->outputs.at(1);
    // Tolerance 1e-5, since this runs at F32.
    for (int o = 0; o < 3; ++o) EXPECT_NEAR(out[o], want[o], 1e-5) << o;
   }
  }
}

TEST_F(WeightGraphTest, RefusedNodesReachTheCallerByName) {
  Convolution2DAttributes grouped;
  // Four input channels over 2 groups, two per group, against a 3x3 kernel.
  grouped.weights = Ones(4, 3, 3, 2);
  grouped.groups = 2;
  grouped.padding.prepended = HW(1, 1);
  grouped.padding.appended = HW(1, 1);
  FullyConnectedAttributes fc;
  // Fully connected takes weights for 4 inputs, but the input here has 2x2 positions.
  fc.weights = Ones(4, 1, 1, 4);
  ConvolutionTransposedAttributes transposed;
  // Prepended padding of 3 on a 3x3 kernel.
  transposed.weights = Ones(4, 3, 3, 4);
  transposed.stride = HW(1, 1);
  transposed.padding.prepended = HW(3, 3);
  transposed.padding.appended = HW(0, 0);
  struct Row {
    const char* label;
    const char* type;
    std::any attr;
    BHWC out;
    const char* message;
  };
  const Row rows[] = {
      {"grouped", "convolution_2d", grouped, BHWC(1, 2, 2, 4),
       "Convolution does not support more than 1 group"},
      {"fully connected on 2x2", "fully_connected", fc, BHWC(1, 1, 1, 4),
       "fully_connected: input of 2x2 positions"},
      {"transposed padding", "convolution_transposed", transposed,
       BHWC(1, 2, 2, 4), "convolution_transposed: prepended padding 3x3"},
  };
  const std::unique_ptr<NodeShader> shader = NewElementwiseMapNodeShader();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const BHWC in(1, 2, 2, 4);
    GraphFloat32 graph = Chain({{row.type, row.attr}}, {in, row.out});
    absl::StatusOr<DelegateRun> run = RunOnDelegate(
        *device_.environment, graph, *shader, CompilationOptions(),
        {{0, std::vector<float>(in.DimensionsProduct(), 1.0f)}});
    // Only failure and message are checked here, not the status code.
    EXPECT_FALSE(run.ok());
    EXPECT_THAT(run.status().message(), HasSubstr(row.message));
  }
}

}  // namespace weight_roads

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
