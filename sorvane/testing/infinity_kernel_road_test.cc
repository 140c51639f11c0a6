// Infinities against the kernels that leave out lanes past the channels or
// taps outside the source: a kernel that multiplies what it leaves out by
// 0 gives NaN (or, through a max() that skips NaN, a wrong number) where
// the CPU's result is a number. A few rows of each family of the sweep on
// an F32 and an F16 road, lavapipe's own and faked vendors'; every row on
// every road carries the `long` label (infinity_kernel_road_long_test.cc).

#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gtest/gtest.h"
#include "sorvane/testing/infinity_sweep.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// The sweep's rows of `family` made from the rows named in `rows`, on the
// roads of the sweep's family with these indices.
void ExpectPicked(const std::string& family, const std::vector<int>& roads,
                  const std::vector<std::string>& rows) {
  absl::StatusOr<std::vector<oracle::Case>> cases =
      oracle::CaseTable("inf_" + family);
  ASSERT_TRUE(cases.ok()) << cases.status();
  const InfinityFamily* sweep = nullptr;
  const std::vector<InfinityFamily> families = InfinityFamilies();
  for (const InfinityFamily& f : families) {
    if (f.family == family) sweep = &f;
  }
  ASSERT_NE(sweep, nullptr) << family;
  for (int index : roads) {
    const InfinityRoad& road = sweep->roads.at(index);
    SCOPED_TRACE(road.options.name);
    KernelRoad kernels(road.options);
    int ran = 0;
    for (const oracle::Case& c : *cases) {
      bool picked = false;
      for (const std::string& row : rows) {
        picked = picked || absl::StartsWith(c.name, row + ", ");
      }
      if (!picked) continue;
      const oracle::RowResult r = oracle::CheckCase(kernels, c);
      EXPECT_TRUE(r.passed) << r.ToString();
      ++ran;
    }
    EXPECT_EQ(ran, 4 * static_cast<int>(rows.size()));
  }
}

// The sweep's roads by index: see InfinityFamilies.
TEST(InfinityKernelRoadTest, Convolutions) {
  // Lavapipe's own CPU-device form, faked AMD's generic branch at F16 and
  // the constant-memory kernel.
  ExpectPicked("conv", {0, 2, 11},
               {"CONV_2D 1x7x9x8 k3 s1 d2 SAME c8",
                "CONV_2D 1x8x9x5 k3 s2 d1 SAME c3 f16"});
  ExpectPicked("depthwise", {0, 4},
               {"DEPTHWISE_CONV_2D 1x9x9x3 k3 s1,1 d2,2 SAME m1",
                "DEPTHWISE_CONV_2D 1x8x9x5 k3 s2 d1 SAME c10 f16 m2"});
  // The generic transposed kernel on faked PowerVR at F16, the 4x4 one forced
  // at F32.
  ExpectPicked("conv_transposed", {2, 11},
               {"TRANSPOSE_CONV 1x4x3x13 k4 s2 SAME to 8x6x4 bias"});
  ExpectPicked("fully_connected", {0, 5},
               {"FULLY_CONNECTED 9x13 c5 f16"});
}

TEST(InfinityKernelRoadTest, WindowsAndReductions) {
  // kernel_f32 and faked Adreno at F16 (its own work groups).
  ExpectPicked("softmax", {0, 5},
               {"SOFTMAX 1x1x1x5", "SOFTMAX 2x2x3x300", "SOFTMAX 1x4x8x5"});
  ExpectPicked("mean", {0, 5},
               {"REDUCE_MAX 1x5x4x6 over 3 keep_dims",
                "REDUCE_MIN 1x5x4x6 over 3 keep_dims",
                "MEAN 1x5x4x6 over 1,2 keep_dims"});
  // kernel_f16 and faked Mali at F32.
  ExpectPicked("pool", {2, 4}, {"MAX_POOL_2D 2x7x5x5 k3 s2 SAME"});
  ExpectPicked("resize", {2, 4},
               {"RESIZE_BILINEAR 4x4x5 to 7x9 align_corners"});
  ExpectPicked("fusion", {2, 4},
               {"normalization of differences 1x6x5x5",
                "slice-multiply-sum-concatenate 3 branches 1x5x4x6"});
}

// A one-operator model of `op` over x of `shape` into `out`.
std::string OneOperator(tflite::BuiltinOperator op,
                        const std::vector<int>& shape,
                        const std::vector<int>& out) {
  orvanta::model_tools::ModelEditor editor;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, shape);
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, out);
  tflite::BuiltinOptionsUnion options;
  std::vector<int> inputs = {x};
  if (op == tflite::BuiltinOperator_SOFTMAX) {
    tflite::SoftmaxOptionsT o;
    o.beta = 1.0f;
    options.Set(std::move(o));
  } else {
    inputs.push_back(editor.AddConstTensor("axis", tflite::TensorType_INT32,
                                           {1}, std::vector<int32_t>{3}));
    tflite::ReducerOptionsT o;
    o.keep_dims = true;
    options.Set(std::move(o));
  }
  editor.AddOperator(op, inputs, {y}, std::move(options));
  editor.SetInputs({x});
  editor.SetOutputs({y});
  return editor.Serialize();
}

TEST(InfinityKernelRoadTest, MinusInfinityInLaneXOfOneSlice) {
  // The maximum of {-Inf, 1, 2, 3} is 3; the softmax of {-Inf, 0, 1} is
  // {0, 0.27, 0.73}. Multiplying by the mask made NaN of -Inf in lane x.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const auto input = [](std::vector<float> values) {
    oracle::TensorData t;
    t.name = "x";
    t.shape = {1, 1, 1, static_cast<int>(values.size())};
    t.bytes.assign(reinterpret_cast<const char*>(values.data()),
                   values.size() * sizeof(float));
    return t;
  };
  const std::string reduce_max =
      OneOperator(tflite::BuiltinOperator_REDUCE_MAX, {1, 1, 1, 4}, {1, 1, 1, 1});
  const std::string softmax =
      OneOperator(tflite::BuiltinOperator_SOFTMAX, {1, 1, 1, 3}, {1, 1, 1, 3});
  for (const KernelRoadOptions& options :
       {ElementwiseRoads()[0], ElementwiseRoads()[2]}) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    for (const auto& [name, model, x] :
         {std::tuple{"REDUCE_MAX", reduce_max, input({-kInf, 1, 2, 3})},
          std::tuple{"SOFTMAX", softmax, input({-kInf, 0, 1})}}) {
      const oracle::RowResult r = oracle::CheckModel(road, name, model, {x});
      EXPECT_TRUE(r.passed) << r.ToString();
    }
  }
}

}  // namespace
}  // namespace sorvane::testing
