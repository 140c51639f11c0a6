// The custom operations' node shaders on the machine's device, through the
// registry and the delegate's steps, against the project's CPU kernels of
// the same operations; and the registered delegate roads on a few cheap rows
// of the other families.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/kernels/registry.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "delegates/gpu/vulkan/testing/delegate_roads.h"
#include "flatbuffers/flexbuffers.h"
#include "gtest/gtest.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace custom_road {
namespace {

namespace oracle = ::orvanta::engine_oracle;

struct Setting {
  oracle::Precision precision;
  ObjectType object_type;
  std::string label;
};

const Setting kSettings[] = {
    {oracle::Precision::kF32, ObjectType::BUFFER, "F32buffers"},
    {oracle::Precision::kF16, ObjectType::TEXTURE, "F16textures"},
};

std::vector<oracle::Case> CustomRows() {
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("custom");
  EXPECT_TRUE(cases.ok()) << cases.status();
  return cases.ok() ? *std::move(cases) : std::vector<oracle::Case>();
}

class CustomRoadTest : public ::testing::TestWithParam<Setting> {};

TEST_P(CustomRoadTest, EveryCustomRowEqualsTheCpuKernels) {
  ::sorvane::testing::RegisterReexportRoad();  // the custom CPU kernels
  const Setting& setting = GetParam();
  std::unique_ptr<oracle::Road> road =
      MakeDelegateRoad(absl::StrCat("registry ", setting.label),
                       setting.precision, NewNodeShaderRegistry,
                       setting.object_type);
  int passed = 0;
  int rows = 0;
  for (const oracle::Case& c : CustomRows()) {
    // Near-ties of 2^-20 are below half precision.
    if (setting.precision == oracle::Precision::kF16 &&
        absl::StrContains(c.name, "(F32 roads)")) {
      continue;
    }
    ++rows;
    const oracle::RowResult result = oracle::CheckCase(*road, c);
    EXPECT_TRUE(result.passed) << result.ToString();
    passed += result.passed;
  }
  // Every operation and form of the family, the crop pipeline among them.
  EXPECT_GE(rows, 49);
  EXPECT_EQ(passed, rows);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CustomRoadTest, ::testing::ValuesIn(kSettings),
    [](const ::testing::TestParamInfo<Setting>& info) {
      return info.param.label;
    });

// The registered roads, end to end: landmarks to a matrix, a crop by it and
// landmarks mapped back, against the CPU run of the whole model.
TEST(DelegateRoadsTest, CropPipelineOnBothRoads) {
  ::sorvane::testing::RegisterReexportRoad();
  RegisterVulkanDelegateRoads();
  for (const char* name : {"vulkan_delegate_f32", "vulkan_delegate_f16"}) {
    absl::StatusOr<std::unique_ptr<oracle::Road>> road =
        oracle::CreateRoad(name);
    ASSERT_TRUE(road.ok()) << road.status();
    int rows = 0;
    for (const oracle::Case& c : CustomRows()) {
      if (c.name != "crop pipeline") continue;
      ++rows;
      const oracle::RowResult result = oracle::CheckCase(**road, c);
      EXPECT_TRUE(result.passed) << name << ": " << result.ToString();
    }
    EXPECT_EQ(rows, 1);
  }
}

// mean(x^2) - mean(x)^2 on the registered roads: a per-pixel factor times
// a per-channel scale reaches every channel of the product, and one channel,
// where x - mean is 0, gives 0 at half precision too.
TEST(DelegateRoadsTest, NormalizationOfSquaresRowsOnBothRoads) {
  RegisterVulkanDelegateRoads();
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("fusion");
  ASSERT_TRUE(cases.ok()) << cases.status();
  const std::vector<std::string> kRows = {
      "normalization of squares 1x6x5x3",
      "normalization of squares 1x6x5x13",
      "near normalization of squares (a scalar scale) 1x6x5x1",
      "near normalization of squares (mean - x) 1x6x5x1",
  };
  for (const char* name : {"vulkan_delegate_f32", "vulkan_delegate_f16"}) {
    absl::StatusOr<std::unique_ptr<oracle::Road>> road =
        oracle::CreateRoad(name);
    ASSERT_TRUE(road.ok()) << road.status();
    int rows = 0;
    for (const oracle::Case& c : *cases) {
      if (std::find(kRows.begin(), kRows.end(), c.name) == kRows.end()) {
        continue;
      }
      ++rows;
      const oracle::RowResult result = oracle::CheckCase(**road, c);
      EXPECT_TRUE(result.passed) << name << ": " << result.ToString();
    }
    EXPECT_EQ(rows, static_cast<int>(kRows.size()));
  }
}

// x `op` k (or k `op` x) with x of `x_shape` and a constant k of
// `k_shape`, both broadcast to the 1x3x4x5 output.
std::string BroadcastConstantModel(::tflite::BuiltinOperator op,
                                   std::vector<int> x_shape,
                                   std::vector<int> k_shape,
                                   bool constant_first) {
  ::orvanta::model_tools::ModelEditor editor;
  const int x =
      editor.AddTensor("x", ::tflite::TensorType_FLOAT32, std::move(x_shape));
  int elements = 1;
  for (int d : k_shape) elements *= d;
  std::vector<float> values(elements);
  for (int i = 0; i < elements; ++i) values[i] = 0.5f + 0.25f * i;
  const int k = editor.AddConstTensor("k", ::tflite::TensorType_FLOAT32,
                                      std::move(k_shape), values);
  const int out =
      editor.AddTensor("out", ::tflite::TensorType_FLOAT32, {1, 3, 4, 5});
  ::tflite::BuiltinOptionsUnion options;
  if (op == ::tflite::BuiltinOperator_ADD) options.Set(::tflite::AddOptionsT());
  if (op == ::tflite::BuiltinOperator_SUB) options.Set(::tflite::SubOptionsT());
  if (op == ::tflite::BuiltinOperator_MUL) options.Set(::tflite::MulOptionsT());
  if (op == ::tflite::BuiltinOperator_DIV) options.Set(::tflite::DivOptionsT());
  editor.AddOperator(
      op, constant_first ? std::vector<int>{k, x} : std::vector<int>{x, k},
      {out}, std::move(options));
  editor.SetInputs({x});
  editor.SetOutputs({out});
  return editor.Serialize();
}

// A runtime tensor smaller than the output against a constant of the
// output's channels: every output channel and position is written from the
// broadcast value, not from the tensor's padding lanes or past its end.
TEST(DelegateRoadsTest, RuntimeTensorBroadcastAgainstAConstant) {
  constexpr auto kAdd = ::tflite::BuiltinOperator_ADD;
  constexpr auto kMul = ::tflite::BuiltinOperator_MUL;
  constexpr auto kSub = ::tflite::BuiltinOperator_SUB;
  constexpr auto kDiv = ::tflite::BuiltinOperator_DIV;
  const struct {
    std::string name;
    ::tflite::BuiltinOperator op;
    std::vector<int> x_shape;
    std::vector<int> k_shape;
    bool constant_first;
  } kRows[] = {
      {"ADD 1x3x4x1 + per-channel", kAdd, {1, 3, 4, 1}, {5}, false},
      {"ADD 1x3x4x1 + HxWxC", kAdd, {1, 3, 4, 1}, {1, 3, 4, 5}, false},
      {"ADD 1x1x1x5 + HxWxC", kAdd, {1, 1, 1, 5}, {1, 3, 4, 5}, false},
      {"MUL 1x3x4x1 * per-channel", kMul, {1, 3, 4, 1}, {5}, false},
      {"SUB per-channel - 1x3x4x1", kSub, {1, 3, 4, 1}, {5}, true},
      {"DIV 1x3x4x1 / per-channel", kDiv, {1, 3, 4, 1}, {5}, false},
  };
  RegisterVulkanDelegateRoads();
  for (const char* name : {"vulkan_delegate_f32", "vulkan_delegate_f16"}) {
    absl::StatusOr<std::unique_ptr<oracle::Road>> road =
        oracle::CreateRoad(name);
    ASSERT_TRUE(road.ok()) << road.status();
    uint32_t seed = 31;
    for (const auto& row : kRows) {
      const std::string model = BroadcastConstantModel(
          row.op, row.x_shape, row.k_shape, row.constant_first);
      absl::StatusOr<oracle::Tensors> inputs =
          oracle::RandomInputs(model, seed++);
      ASSERT_TRUE(inputs.ok()) << inputs.status();
      const oracle::RowResult result =
          oracle::CheckModel(**road, row.name, model, *inputs);
      EXPECT_TRUE(result.passed) << name << ": " << result.ToString();
    }
  }
}

// The rows catch the faults the shaders were written against.
TEST(CustomRoadFaultTest, PlainAtan2AndAnExactCompareAreCaught) {
  ::sorvane::testing::RegisterReexportRoad();
  const struct {
    std::string type;
    std::string from;
    std::string to;
    std::string rows;  // a name part of the rows that must fail
  } kFaults[] = {
      {"landmarks_to_transform_matrix",
       "      if (angle > 1.5707964) angle -= 3.1415927;\n"
       "      if (angle < -1.5707964) angle += 3.1415927;\n",
       "", "v1 second quadrant x_R < x_L"},
      {"keep_if_max_2d_pt2", "keep_eps = 3.814697265625e-6", "keep_eps = 0.0",
       "near-ties"},
  };
  for (const auto& fault : kFaults) {
    SCOPED_TRACE(fault.type);
    std::unique_ptr<oracle::Road> road =
        MakeDelegateRoad("planted", oracle::Precision::kF32, [&fault] {
          return NewPlantedFaultNodeShader(fault.type, fault.from, fault.to,
                                           NewNodeShaderRegistry());
        });
    int failed = 0;
    for (const oracle::Case& c : CustomRows()) {
      if (!absl::StrContains(c.name, fault.rows)) continue;
      const oracle::RowResult result = oracle::CheckCase(*road, c);
      EXPECT_TRUE(result.status.ok()) << result.status;
      failed += !result.passed;
    }
    EXPECT_GE(failed, 1);
  }
}

// Alignment points to a crop matrix has no CPU kernel: its rows are checked
// against the products of homogeneous 3x3 transforms below.
struct Alignment {
  std::string name;
  float cx, cy, sx, sy;  // centre and scale point
  int h, w;              // output size
  float target_rotation = 0.0f;
  float scale_x = 1.0f, scale_y = 1.0f;
  float shift_x = 0.0f, shift_y = 0.0f;
};

using Mat3 = std::array<std::array<double, 3>, 3>;  // [row][column]

Mat3 Product(const Mat3& a, const Mat3& b) {
  Mat3 p{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) p[r][c] += a[r][k] * b[k][c];
    }
  }
  return p;
}

Mat3 Translation(double x, double y) {
  return {{{1, 0, x}, {0, 1, y}, {0, 0, 1}}};
}

// The row-major 4x4 matrix mapping an output pixel to the input image:
// T(centre) R(r) S(scales) T(shifts) acting on column vectors.
std::vector<double> AlignmentMatrix(const Alignment& a) {
  const double dx = double{a.sx} - a.cx;
  const double dy = double{a.sy} - a.cy;
  const double r = std::atan2(dy, dx) - a.target_rotation;
  const double scale = 2.0 * std::sqrt(dx * dx + dy * dy);
  const double scale_x = scale / a.w * a.scale_x;
  const double scale_y = scale / a.h * a.scale_y;
  const Mat3 rotation = {{{std::cos(r), -std::sin(r), 0},
                          {std::sin(r), std::cos(r), 0},
                          {0, 0, 1}}};
  const Mat3 scaling = {{{scale_x, 0, 0}, {0, scale_y, 0}, {0, 0, 1}}};
  const Mat3 t =
      Product(Product(Product(Translation(a.cx, a.cy), rotation), scaling),
              Translation(-a.w / 2.0 + a.shift_x, -a.h / 2.0 + a.shift_y));
  return {t[0][0], t[0][1], 0,       t[0][2],  //
          t[1][0], t[1][1], 0,       t[1][2],  //
          t[2][0], t[2][1], t[2][2], 0,        //
          0,       0,       0,       1};
}

std::string AlignmentModel(const Alignment& a) {
  ::orvanta::model_tools::ModelEditor editor;
  const int points =
      editor.AddTensor("points", ::tflite::TensorType_FLOAT32, {1, 4});
  const int matrix =
      editor.AddTensor("matrix", ::tflite::TensorType_FLOAT32, {1, 4, 4});
  flexbuffers::Builder fbb;
  fbb.Map([&] {
    fbb.TypedVector("output_size_hw", [&] {
      fbb.Int(a.h);
      fbb.Int(a.w);
    });
    fbb.Double("target_rotation", a.target_rotation);
    fbb.Double("scale_x", a.scale_x);
    fbb.Double("scale_y", a.scale_y);
    fbb.Double("shift_x", a.shift_x);
    fbb.Double("shift_y", a.shift_y);
  });
  fbb.Finish();
  editor.AddCustomOperator("AlignmentPointsToTransformMatrix", {points},
                           {matrix}, fbb.GetBuffer());
  editor.SetInputs({points});
  editor.SetOutputs({matrix});
  return editor.Serialize();
}

TEST(DelegateRoadsTest, AlignmentPointsGiveTheMatrixOfTheirFormula) {
  const float pi = 3.14159265f;
  const Alignment kRows[] = {
      {"centre (50, 50), scale point (60, 50), 20x20", 50, 50, 60, 50, 20, 20},
      {"the same, target rotation pi/2", 50, 50, 60, 50, 20, 20, pi / 2},
      // Both differences negative; a non-square output with every option.
      {"scale point left of and above the centre, 24x32", 30, 40, 22, 34, 24,
       32, 0.3f, 1.5f, 0.75f, 2.0f, -3.0f},
  };
  // The reference is the formula: r = 0, scale 20; then r = -pi/2.
  const std::vector<double> example = AlignmentMatrix(kRows[0]);
  const std::vector<double> turned = AlignmentMatrix(kRows[1]);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(example[i], (std::array{1, 0, 0, 40, 0, 1, 0, 40})[i], 1e-6);
    EXPECT_NEAR(turned[i], (std::array{0, 1, 0, 40, -1, 0, 0, 60})[i], 1e-6);
  }

  RegisterVulkanDelegateRoads();
  for (const char* name : {"vulkan_delegate_f32", "vulkan_delegate_f16"}) {
    absl::StatusOr<std::unique_ptr<oracle::Road>> road =
        oracle::CreateRoad(name);
    ASSERT_TRUE(road.ok()) << road.status();
    const double tolerance = 64 * oracle::UnitRoundoff((*road)->precision());
    for (const Alignment& a : kRows) {
      SCOPED_TRACE(absl::StrCat(name, ": ", a.name));
      oracle::TensorData points;
      points.name = "points";
      points.shape = {1, 4};
      const float values[] = {a.cx, a.cy, a.sx, a.sy};
      points.bytes.assign(reinterpret_cast<const char*>(values),
                          sizeof(values));
      absl::StatusOr<oracle::Tensors> out =
          (*road)->Run(AlignmentModel(a), {points});
      ASSERT_TRUE(out.ok()) << out.status();
      ASSERT_EQ(out->size(), 1u);
      ASSERT_EQ((*out)[0].elements(), 16);
      const std::vector<double> want = AlignmentMatrix(a);
      for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR((*out)[0].Value(i), want[i],
                    tolerance * std::max(1.0, std::abs(want[i])))
            << "element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace custom_road
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
