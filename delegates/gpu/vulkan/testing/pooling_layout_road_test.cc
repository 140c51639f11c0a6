// The pooling, unpooling, LSTM, reduction, layout and resampling node
// shaders on the machine's device through the delegate's steps, against the
// runtime's CPU kernels and the project's custom kernels.

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "compat/tflite/schema/schema_generated.h"
#include "delegates/gpu/vulkan/environment_for_test.h"
#include "delegates/gpu/vulkan/kernels/mean.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/operations.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace pooling_layout_road {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;
using ::sorvane::Axis;
using ::sorvane::MeanAttributes;
using ::sorvane::SoftmaxAttributes;

// Refusals by design: operators of other shaders, batches the shaders do
// not address, and the refusals these shaders name.
bool IsExpectedRefusal(const absl::Status& status) {
  // The message is copied into a string before matching. Any kUnimplemented status counts as a
  // refusal whatever its text says.
  const std::string message(status.message());
  return absl::StrContains(message, "No node shader for") ||
         absl::StrContains(message, "only batch 1 is supported") ||
         absl::StrContains(message, "Output size is less than input size.") ||
         absl::StrContains(message, "Mean calculation is supported") ||
         status.code() == absl::StatusCode::kUnimplemented;
}

// Holds row names split by outcome. Refused entries also carry ": " and the status message, so
// Count can match refusal text as well as row names.
struct Tally {
  std::vector<std::string> passed;
  std::vector<std::string> refused;
};

// Runs the rows of `family` whose name contains one of `parts` (all rows
// when empty): each passes or is refused by design.
Tally RunRows(oracle::Road& road, const std::string& family,
              const std::vector<std::string>& parts = {}) {
  Tally tally;
  // If the case table cannot be loaded, a failure is recorded and an empty tally is returned, so
  // the caller's count expectations fail as well.
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable(family);
  EXPECT_TRUE(cases.ok()) << cases.status();
  if (!cases.ok()) return tally;
  for (const oracle::Case& c : *cases) {
    // When `parts` is empty every row runs. Otherwise a row runs if its name contains any one of
    // the parts as a substring.
    if (!parts.empty() &&
        std::none_of(parts.begin(), parts.end(), [&](const std::string& p) {
          return absl::StrContains(c.name, p);
        })) {
      continue;
    }
    const oracle::RowResult result = oracle::CheckCase(road, c);
    if (result.passed) {
      tally.passed.push_back(c.name);
    } else if (!result.status.ok() && IsExpectedRefusal(result.status)) {
      tally.refused.push_back(absl::StrCat(c.name, ": ", result.status.message()));
    } else if (!c.must_refuse || result.status.ok()) {
      ADD_FAILURE() << road.name() << ": " << result.ToString();
    }
  }
  return tally;
}

// Counts the names that contain `part`. StrContains' bool adds 0 or 1 per name. Matching is by
// substring, so "SAME" also counts any row whose name merely contains those letters.
int Count(const std::vector<std::string>& names, const std::string& part) {
  int count = 0;
  for (const std::string& name : names) count += absl::StrContains(name, part);
  return count;
}

// One device configuration: the precision, how objects are stored, and the label that names both
// the road and the test instance.
struct Setting {
  oracle::Precision precision;
  ObjectType object_type;
  std::string label;
};

// Pairs F32 with buffers and F16 with textures, so each parameterized test runs twice.
const Setting kSettings[] = {
    {oracle::Precision::kF32, ObjectType::BUFFER, "F32buffers"},
    {oracle::Precision::kF16, ObjectType::TEXTURE, "F16textures"},
};

// Builds a fresh delegate road from the elementwise-map node shader factory on every call, named
// for example "delegate F16textures".
std::unique_ptr<oracle::Road> Road(const Setting& setting) {
  return MakeDelegateRoad(absl::StrCat("delegate ", setting.label),
                          setting.precision, NewElementwiseMapNodeShader,
                          setting.object_type);
}

class PoolingLayoutRoadTest : public ::testing::TestWithParam<Setting> {};

// These thresholds are lower bounds, so adding rows to the pool table keeps the test passing,
// while losing passing rows fails it.
TEST_P(PoolingLayoutRoadTest, PoolFamily) {
  std::unique_ptr<oracle::Road> road = Road(GetParam());
  const Tally pool = RunRows(*road, "pool");
  // Batch 1 rows of both kinds, windows cut at every border among them.
  EXPECT_GE(Count(pool.passed, "AVERAGE_POOL_2D"), 12);
  EXPECT_GE(Count(pool.passed, "MAX_POOL_2D"), 12);
  EXPECT_GE(Count(pool.passed, "SAME"), 12);
}

TEST_P(PoolingLayoutRoadTest, MeanAndSoftmaxFamilies) {
  std::unique_ptr<oracle::Road> road = Road(GetParam());
  // Only rows whose names contain "MEAN" run from the mean family.
  const Tally mean = RunRows(*road, "mean", {"MEAN"});
  EXPECT_GE(Count(mean.passed, "MEAN 1x"), 10);
  // Requires that exactly one passing name contains this text, so both a missing row and a second
  // matching row fail the check.
  EXPECT_EQ(Count(mean.passed, "MEAN 1x5x4x6 over 3 keep_dims"), 1);
  EXPECT_EQ(Count(mean.passed, "MEAN 1x5x4x6 over 1,2 keep_dims"), 1);
  const Tally softmax = RunRows(*road, "softmax");
  EXPECT_EQ(Count(softmax.passed, "SOFTMAX 1x1x1x1001"), 1);
  EXPECT_EQ(Count(softmax.passed, "SOFTMAX 1x1x1x13"), 1);
  EXPECT_EQ(Count(softmax.passed, "SOFTMAX 1x4x8x5"), 1);
  // Besides the three named rows, at least 8 softmax rows must pass in total.
  EXPECT_GE(softmax.passed.size(), 8u);
}

TEST_P(PoolingLayoutRoadTest, ResizeAndMovementFamilies) {
  std::unique_ptr<oracle::Road> road = Road(GetParam());
  const Tally resize = RunRows(*road, "resize");
  // Upscaling with each flag, both samplings.
  for (const char* flag : {"align_corners", "half_pixel"}) {
    EXPECT_GE(Count(resize.passed, flag), 6) << flag;
  }
  EXPECT_GE(Count(resize.passed, "RESIZE_NEAREST_NEIGHBOR"), 3);
  EXPECT_GE(Count(resize.passed, "RESIZE_BILINEAR"), 15);
  // Downscaling is refused by name.
  EXPECT_EQ(Count(resize.refused, "Output size is less than input size."), 2);
  const Tally movement =
      RunRows(*road, "movement",
              {"PAD", "RESHAPE", "SLICE", "TILE"});
  EXPECT_GE(Count(movement.passed, "PAD"), 2);
  EXPECT_GE(Count(movement.passed, "RESHAPE"), 2);
  EXPECT_GE(Count(movement.passed, "SLICE"), 1);
  EXPECT_GE(Count(movement.passed, "TILE"), 1);
}

TEST_P(PoolingLayoutRoadTest, CustomPoolingUnpoolingAndResampler) {
  ::sorvane::testing::RegisterReexportRoad();  // the custom CPU kernels
  std::unique_ptr<oracle::Road> road = Road(GetParam());
  const Tally indices = RunRows(*road, "pool_indices");
  EXPECT_GE(Count(indices.passed, "MaxPoolingWithArgmax2D 1x"), 4);
  EXPECT_GE(Count(indices.passed, "MaxUnpooling2D 1x"), 4);
  // 3x3 stride 2 overlaps its windows: refused.
  EXPECT_EQ(Count(indices.passed, "overlapping"), 0);
  const Tally resampler =
      RunRows(*road, "elementwise_beyond_float", {"RESAMPLER"});
  EXPECT_GE(Count(resampler.passed, "RESAMPLER 1x"), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PoolingLayoutRoadTest, ::testing::ValuesIn(kSettings),
    [](const ::testing::TestParamInfo<Setting>& info) {
      // Names each instance by its label, for example PoolFamily/F32buffers. The labels must stay
      // alphanumeric for gtest to accept them.
      return info.param.label;
    });

// x -> MAX_POOL_2D 2x2 stride 2 SAME -> y on 1x5x5xc.
std::string MaxPoolModel(int c) {
  // SAME padding with a 2x2 window and stride 2 on 5x5 gives ceil(5/2) = 3 per axis, so the last
  // window on each axis has only one row or column of real input.
  ModelEditor editor;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, 5, 5, c});
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, {1, 3, 3, c});
  tflite::Pool2DOptionsT o;
  o.padding = tflite::Padding_SAME;
  o.stride_w = o.stride_h = 2;
  o.filter_width = o.filter_height = 2;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  editor.AddOperator(tflite::BuiltinOperator_MAX_POOL_2D, {x}, {y},
                     std::move(options));
  editor.SetInputs({x});
  editor.SetOutputs({y});
  return editor.Serialize();
}

// Copies the floats' host bytes under the tensor name "x", the name MaxPoolModel gives its input,
// and returns a one-tensor list.
oracle::Tensors FloatInput(const std::vector<float>& values,
                           std::vector<int> shape) {
  oracle::TensorData data;
  data.name = "x";
  data.type = kTfLiteFloat32;
  data.shape = std::move(shape);
  data.bytes.assign(reinterpret_cast<const char*>(values.data()),
                    values.size() * sizeof(float));
  return {data};
}

TEST(PoolingLayoutRowsTest, MaxPoolingOfInfinitiesAndNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::unique_ptr<oracle::Road>> roads;
  // Each setting's road must match the CPU on both the all -Inf input and the NaN input.
  for (const Setting& setting : kSettings) roads.push_back(Road(setting));
  // A maximum that starts at -Inf gives -Inf where the CPU gives the
  // lowest float.
  std::unique_ptr<oracle::Road> faulty =
      MakeDelegateRoad("-Inf start", oracle::Precision::kF32, [] {
        return NewPlantedFaultNodeShader("pooling_2d", "vec4(-3.402823466e+38)",
                                         "vec4(-(1.0 / 0.0))",
                                         NewElementwiseMapNodeShader());
      });
  // Channel counts 1, 3, 4, 5 and 13 cover a partial vec4, an exact one, one with a spill into a
  // second slice, and 13 = 3*4 + 1.
  for (int c : {1, 3, 4, 5, 13}) {
    SCOPED_TRACE(absl::StrCat("C=", c));
    const std::string model = MaxPoolModel(c);
    const std::vector<float> all_minus_inf(25 * c, -inf);
    std::vector<float> with_nan(25 * c);
    for (size_t i = 0; i < with_nan.size(); ++i) {
      // Every third element is NaN and the rest cycle by i % 7 - 3: i=0 gives NaN, i=1 gives -2,
      // i=2 gives -1, i=3 gives NaN.
      with_nan[i] = i % 3 == 0 ? nan : static_cast<float>(i % 7) - 3.0f;
    }
    for (const std::unique_ptr<oracle::Road>& road : roads) {
      oracle::RowResult r = oracle::CheckModel(
          *road, "all -Inf", model, FloatInput(all_minus_inf, {1, 5, 5, c}));
      EXPECT_TRUE(r.passed) << r.ToString();
      r = oracle::CheckModel(*road, "NaN", model,
                             FloatInput(with_nan, {1, 5, 5, c}));
      EXPECT_TRUE(r.passed) << r.ToString();
    }
    // The faulty road must still build and run with an ok status but must not pass, which shows
    // the all -Inf row can tell the two start values apart.
    const oracle::RowResult r = oracle::CheckModel(
        *faulty, "all -Inf", model, FloatInput(all_minus_inf, {1, 5, 5, c}));
    EXPECT_TRUE(r.status.ok()) << r.status;
    EXPECT_FALSE(r.passed);
  }
}

class PoolingLayoutGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ASSERT in SetUp ends the test early when no device environment was created.
    device_.Create();
    ASSERT_NE(device_.environment, nullptr);
  }

  Value* NewValue(GraphFloat32& graph, const BHWC& shape) {
    Value* value = graph.NewValue();
    // Values are always FLOAT32, whatever precision the compilation options choose.
    value->tensor.shape = shape;
    value->tensor.type = DataType::FLOAT32;
    return value;
  }

  // x -> `type` -> y.
  GraphFloat32 OneNode(const std::string& type, const BHWC& in,
                       const BHWC& out, std::any attributes) {
    // The tests below feed input 0 and read output 1, relying on x and y being the first and
    // second values created in the graph.
    GraphFloat32 graph;
    Value* x = NewValue(graph, in);
    Value* y = NewValue(graph, out);
    Node* node = graph.NewNode();
    node->operation.type = type;
    node->operation.attributes = std::move(attributes);
    EXPECT_TRUE(graph.AddConsumer(node->id, x->id).ok());
    EXPECT_TRUE(graph.SetProducer(node->id, y->id).ok());
    return graph;
  }

  EnvironmentForTest device_;
};

float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST_F(PoolingLayoutGraphTest, LstmCellMatchesTheFormula) {
  const std::unique_ptr<NodeShader> shader = NewElementwiseMapNodeShader();
  for (int c : {4, 6}) {
    for (bool half : {false, true}) {
      SCOPED_TRACE(absl::StrCat("C=", c, half ? " F16" : " F32"));
      GraphFloat32 graph;
      // Gates hold four blocks of c channels per pixel. The check below reads them as g0..g3, with
      // new state = sig(g0)*tanh(g1) + sig(g2)*previous and activation = sig(g3)*tanh(state).
      Value* gates = NewValue(graph, BHWC(1, 2, 3, 4 * c));
      Value* previous = NewValue(graph, BHWC(1, 2, 3, c));
      Value* state = NewValue(graph, BHWC(1, 2, 3, c));
      Value* activation = NewValue(graph, BHWC(1, 2, 3, c));
      Node* node = graph.NewNode();
      node->operation.type = ToString(OperationType::LSTM);
      ASSERT_TRUE(graph.AddConsumer(node->id, gates->id).ok());
      ASSERT_TRUE(graph.AddConsumer(node->id, previous->id).ok());
      ASSERT_TRUE(graph.SetProducer(node->id, state->id).ok());
      ASSERT_TRUE(graph.SetProducer(node->id, activation->id).ok());
      // There are 6 pixels (2x3), so with c=4 there are 96 gate values and 24 previous-state
      // values.
      std::vector<float> g(6 * 4 * c);
      std::vector<float> p(6 * c);
      for (size_t i = 0; i < g.size(); ++i) {
        g[i] = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
      }
      for (size_t i = 0; i < p.size(); ++i) {
        p[i] = std::cos(0.53f * static_cast<float>(i));
      }
      CompilationOptions options;
      // Allowing precision loss lets the shader compute in F16, hence the looser 1e-2 tolerance
      // below.
      options.allow_precision_loss = half;
      options.push_constant_parameters = true;
      absl::StatusOr<DelegateRun> run =
          RunOnDelegate(*device_.environment, graph, *shader, options,
                        {{gates->id, g}, {previous->id, p}});
      ASSERT_TRUE(run.ok()) << run.status();
      const std::vector<float>& new_state = run->outputs.at(state->id);
      const std::vector<float>& act = run->outputs.at(activation->id);
      const float tolerance = half ? 1e-2f : 1e-5f;
      for (int pixel = 0; pixel < 6; ++pixel) {
        for (int ch = 0; ch < c; ++ch) {
          // Pixel p's gate blocks start at p*4c and lie c apart. With c=4, pixel 1's blocks start
          // at 16, 20, 24 and 28.
          const float* pg = &g[pixel * 4 * c];
          const float s = Sigmoid(pg[ch]) * std::tanh(pg[c + ch]) +
                          Sigmoid(pg[2 * c + ch]) * p[pixel * c + ch];
          const float a = Sigmoid(pg[3 * c + ch]) * std::tanh(s);
          EXPECT_NEAR(new_state[pixel * c + ch], s, tolerance)
              << pixel << " " << ch;
          EXPECT_NEAR(act[pixel * c + ch], a, tolerance) << pixel << " " << ch;
        }
      }
    }
  }
}

// A 1x2x2x3 input in PHWC4 whose padding lanes hold NaN.
std::vector<float> NanPaddedInput(std::vector<float>* values) {
  std::vector<float> raw;
  // Four pixels with four lanes each. Lanes 0..2 hold 0.5*pixel - 0.75*lane and are also appended
  // to `values`, while lane 3 is NaN. Pixel 1 gives 0.5, -0.25, -1.0, NaN.
  for (int pixel = 0; pixel < 4; ++pixel) {
    for (int lane = 0; lane < 4; ++lane) {
      const float v = 0.5f * static_cast<float>(pixel) -
                      0.75f * static_cast<float>(lane);
      raw.push_back(lane < 3 ? v : std::numeric_limits<float>::quiet_NaN());
      if (lane < 3) values->push_back(v);
    }
  }
  return raw;
}

TEST_F(PoolingLayoutGraphTest, PaddingLanesOfNaNNeverReachTheResult) {
  std::vector<float> values;
  const std::vector<float> raw = NanPaddedInput(&values);
  MeanAttributes channels;
  channels.dims = {Axis::CHANNELS};
  SoftmaxAttributes softmax;
  softmax.axis = Axis::CHANNELS;
  const std::unique_ptr<NodeShader> shader = NewElementwiseMapNodeShader();
  // The expected NaN below shows that this road's mean reads the padding lane, unlike `shader`.
  const std::unique_ptr<NodeShader> unmasked = NewPlantedFaultNodeShader(
      "mean",
      "mix(vec4(0.0), last, lessThan(ivec4(0, 1, 2, 3), "
      "ivec4($src_channels$ - 4 * ($src_depth$ - 1))))",
      "last", NewElementwiseMapNodeShader());
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "F16" : "F32");
    CompilationOptions options;
    options.allow_precision_loss = half;
    options.push_constant_parameters = true;
    const float tolerance = half ? 1e-2f : 1e-5f;
    {
      GraphFloat32 graph =
          OneNode("mean", BHWC(1, 2, 2, 3), BHWC(1, 2, 2, 1), channels);
      absl::StatusOr<DelegateRun> run = RunOnDelegate(
          *device_.environment, graph, *shader, options, {{0, raw}}, true);
      ASSERT_TRUE(run.ok()) << run.status();
      for (int pixel = 0; pixel < 4; ++pixel) {
        // The expected mean uses lanes 0..2 only. For pixel 1 it is (0.5 - 0.25 - 1.0) / 3 =
        // -0.25.
        const float mean = (values[pixel * 3] + values[pixel * 3 + 1] +
                            values[pixel * 3 + 2]) /
                           3.0f;
        EXPECT_NEAR(run->outputs.at(1)[pixel], mean, tolerance) << pixel;
      }
      GraphFloat32 again =
          OneNode("mean", BHWC(1, 2, 2, 3), BHWC(1, 2, 2, 1), channels);
      run = RunOnDelegate(*device_.environment, again, *unmasked, options,
                          {{0, raw}}, true);
      ASSERT_TRUE(run.ok()) << run.status();
      // Only pixel 0 is checked, and a single NaN is enough to show the padding lane was read.
      EXPECT_TRUE(std::isnan(run->outputs.at(1)[0]))
          << "an unmasked mean reads the padding lane";
    }
    {
      GraphFloat32 graph =
          OneNode("softmax", BHWC(1, 2, 2, 3), BHWC(1, 2, 2, 3), softmax);
      absl::StatusOr<DelegateRun> run = RunOnDelegate(
          *device_.environment, graph, *shader, options, {{0, raw}}, true);
      ASSERT_TRUE(run.ok()) << run.status();
      for (int pixel = 0; pixel < 4; ++pixel) {
        const float* v = &values[pixel * 3];
        // The reference subtracts the maximum before exp. A NaN read from lane 3 would spoil every
        // channel of its pixel.
        const float m = std::max({v[0], v[1], v[2]});
        const float sum =
            std::exp(v[0] - m) + std::exp(v[1] - m) + std::exp(v[2] - m);
        for (int ch = 0; ch < 3; ++ch) {
          EXPECT_NEAR(run->outputs.at(1)[pixel * 3 + ch],
                      std::exp(v[ch] - m) / sum, tolerance);
        }
        // raw_outputs keeps the PHWC4 layout, so pixel*4 + 3 is the padding lane, which must hold
        // exactly 0.
        EXPECT_EQ(run->raw_outputs.at(1)[pixel * 4 + 3], 0.0f) << pixel;
      }
    }
  }
}

// Hands the mean node the subgroup template whatever the device's lanes.
class SubgroupMean : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    // Every node this shader receives gets the subgroup mean, so it must only be given mean nodes.
    GenerateSubgroupBasedMean(ctx, generated_code);
    return absl::OkStatus();
  }
};

TEST_F(PoolingLayoutGraphTest, SubgroupMeanOnTheDevicesOwnLanes) {
  MeanAttributes plane;
  plane.dims = {Axis::HEIGHT, Axis::WIDTH};
  const SubgroupMean shader;
  // 100x37 gives 3700 pixels, not a multiple of 32 or 64, and 5 channels leave a partial vec4.
  for (const BHWC& shape : {BHWC(1, 64, 64, 8), BHWC(1, 100, 37, 5)}) {
    SCOPED_TRACE(absl::StrCat(shape.h, "x", shape.w, "x", shape.c));
    GraphFloat32 graph =
        OneNode("mean", shape, BHWC(1, 1, 1, shape.c), plane);
    std::vector<float> in(shape.DimensionsProduct());
    std::vector<double> sums(shape.c, 0.0);
    for (size_t i = 0; i < in.size(); ++i) {
      // Inputs lie in [-1, 1). For example, i=1 gives 37/50 - 1 = -0.26. Element i belongs to
      // channel i % c, and the sums are kept in double for the 1e-5 check.
      in[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
      sums[i % shape.c] += in[i];
    }
    CompilationOptions options;
    // Precision loss is not allowed here, so the mean runs in F32.
    options.push_constant_parameters = true;
    absl::StatusOr<DelegateRun> run = RunOnDelegate(
        *device_.environment, graph, shader, options, {{0, in}});
    ASSERT_TRUE(run.ok()) << run.status();
    for (int ch = 0; ch < shape.c; ++ch) {
      EXPECT_NEAR(run->outputs.at(1)[ch],
                  sums[ch] / static_cast<double>(shape.h * shape.w), 1e-5)
          << ch;
    }
  }
}

}  // namespace
}  // namespace pooling_layout_road
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
