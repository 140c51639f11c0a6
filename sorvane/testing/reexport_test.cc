// The import checked against the runtime's CPU kernels: every case row of
// the oracle and every node of the segmentation model, imported, written
// back and run. Rows of operators without a parser yet are refused as
// unsupported and skipped; everything else must match.

#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/testing/reexport.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compat/tflite/builtin_op_data.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/model_builder_test_util.h"
#include "sorvane/common/tavoro/flex_map_for_test.h"
#include "sorvane/common/tavoro/keep_if_max_2d.h"
#include "sorvane/common/tavoro/landmarks_to_transform_matrix.h"
#include "sorvane/common/tavoro/roi_to_transform_matrix.h"
#include "sorvane/common/tavoro/transform_landmarks.h"
#include "sorvane/common/tavoro/transform_tensor_bilinear.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

using namespace ::orvanta::engine_oracle;  // NOLINT
using ::orvanta::testdata::DataPath;
using ::orvanta::testdata::ReadFileOrEmpty;

// A failed row counts as not yet imported only when all three hold: its status is kUnimplemented,
// its message contains "Operation is not supported.", and its message does not contain
// "compatible". An unimplemented row whose message mentions "compatible" still counts as a
// failure. A row that passed is never skipped.
bool NotYetImported(const RowResult& r) {
  return !r.passed && r.status.code() == absl::StatusCode::kUnimplemented &&
         r.status.message().find("Operation is not supported.") !=
             absl::string_view::npos &&
         r.status.message().find("compatible") == absl::string_view::npos;
}

// gtest's ASSERT macros only work in functions returning void, so this helper records a non-fatal
// EXPECT and returns nullptr on failure. Each caller must then ASSERT_NE on the result before it
// dereferences the road. Registration runs before CreateRoad so that the name "reexport" can be
// resolved.
std::unique_ptr<Road> ReexportRoad() {
  RegisterReexportRoad();
  absl::StatusOr<std::unique_ptr<Road>> road = CreateRoad("reexport");
  EXPECT_TRUE(road.ok()) << road.status();
  return road.ok() ? std::move(*road) : nullptr;
}

// Every case of every family goes through the road. A missing case table stops the whole test
// through ASSERT. Skipped rows add to neither count, and failing rows are reported through EXPECT
// but are not counted as passed.
TEST(ReexportTest, CaseTablesMatchTheCpu) {
  std::unique_ptr<Road> road = ReexportRoad();
  ASSERT_NE(road, nullptr);
  int passed = 0, skipped = 0;
  for (const std::string& family : Families()) {
    absl::StatusOr<std::vector<Case>> cases = CaseTable(family);
    ASSERT_TRUE(cases.ok()) << cases.status();
    for (const Case& c : *cases) {
      const RowResult r = CheckCase(*road, c);
      if (NotYetImported(r)) {
        ++skipped;
        continue;
      }
      EXPECT_TRUE(r.passed) << family << ": " << r.ToString();
      // r.passed is a bool, so this adds 1 for a pass and 0 for a failure.
      passed += r.passed;
    }
  }
  std::printf("reexport rows: %d passed, %d not imported yet\n", passed,
              skipped);
  // Without this check, a run in which every row was skipped as not imported would pass with
  // nothing compared.
  EXPECT_GT(passed, 0);
}

TEST(ReexportTest, DeeplabNodesMatchTheCpu) {
  const std::string model =
      ReadFileOrEmpty(DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  // ReadFileOrEmpty yields an empty string when the model cannot be read, so an empty string here
  // stops the test before any import.
  ASSERT_FALSE(model.empty());
  absl::StatusOr<Tensors> inputs =
      ImageInputs(model, DataPath("images/grace_hopper.bmp"), 127.5f, 127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  std::unique_ptr<Road> road = ReexportRoad();
  ASSERT_NE(road, nullptr);
  // CheckPerNode yields one RowResult per node of the model. Each row is filtered and counted the
  // same way as the case table rows above.
  absl::StatusOr<std::vector<RowResult>> rows =
      CheckPerNode(*road, model, *inputs);
  ASSERT_TRUE(rows.ok()) << rows.status();
  int passed = 0, skipped = 0;
  for (const RowResult& r : *rows) {
    if (NotYetImported(r)) {
      ++skipped;
      continue;
    }
    EXPECT_TRUE(r.passed) << r.ToString();
    passed += r.passed;
  }
  std::printf("deeplab nodes: %d passed, %d not imported yet\n", passed,
              skipped);
  // The threshold is higher than for the case tables: more than 50 nodes must actually match, not
  // just one.
  EXPECT_GT(passed, 50);
}

// Copies the raw bytes of `values` into a TensorData of the given type and shape. The byte size is
// values.size() * sizeof(T), so one int32 gives 4 bytes. The caller keeps `type` consistent with T
// and `shape` consistent with the element count; neither is checked here.
template <typename T>
TensorData Values(TfLiteType type, std::vector<int> shape,
                  const std::vector<T>& values) {
  TensorData t;
  t.type = type;
  t.shape = std::move(shape);
  t.bytes.resize(values.size() * sizeof(T));
  std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
  return t;
}

namespace tfl = ::tflite;

// A small model whose import makes a node of `type`; written back by the
// road, it must compute what the model computes on the CPU.
struct NodeCase {
  // Used both as the SCOPED_TRACE label and as the row name passed to CheckModel.
  const char* name;
  // Fills an empty TestModel with the tensors and operators under test.
  std::function<void(TestModel&)> build;
  // After import, at least one node of the graph must carry exactly this type name.
  const char* type;
  Tensors inputs = {};  // none: seeded random ones
};

// Each case is built, serialized, imported, checked for its expected node type, then run through
// the road and compared with the model on the CPU. An ASSERT failure returns from this function,
// so a failed import or input generation also ends the cases after it. A missing node type is only
// an EXPECT, and the model still runs.
void CheckNodeCases(Road& road, const std::vector<NodeCase>& cases) {
  for (const NodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestModel m;
    c.build(m);
    const std::string bytes = m.Serialize();
    GraphFloat32 graph;
    const absl::Status imported = ImportModel(bytes, true, &graph);
    ASSERT_TRUE(imported.ok()) << imported;
    const std::vector<std::string> types = NodeTypes(graph);
    EXPECT_NE(std::find(types.begin(), types.end(), c.type), types.end());
    // An empty input list means RandomInputs with seed 5. Otherwise the case's own tensors are
    // wrapped in a StatusOr, so both paths share the ok() check below.
    absl::StatusOr<Tensors> inputs =
        c.inputs.empty() ? RandomInputs(bytes, 5) : c.inputs;
    ASSERT_TRUE(inputs.ok()) << inputs.status();
    const RowResult r = CheckModel(road, c.name, bytes, *inputs);
    EXPECT_TRUE(r.passed) << r.ToString();
  }
}

// An LSTM of the full kernel: one step, states zero, `weights` of the type
// given (int8 weights with scale 0.05 make the runtime's hybrid kernel),
// with or without layer normalization.
void FullLstm(TestModel& m, tfl::TensorType weights, bool layer_norm) {
  // One input of width 3, with 4 cells per gate.
  constexpr int kInput = 3, kCell = 4;
  // The shape has one or two dimensions, so n is its element count. Each value is 0.05 * (((i +
  // seed) * 7) % 9 - 4), which lies in [-0.2, 0.2]. For example, i = 0 and seed = 1 give 7 % 9 - 4
  // = 3, so the value is 0.15.
  auto constant = [&](std::vector<int> shape, int seed) {
    const int n = shape.size() == 2 ? shape[0] * shape[1] : shape[0];
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = 0.05f * (((i + seed) * 7) % 9 - 4);
    // Biases and other one-dimensional constants stay float even when the weights are int8.
    if (weights == tfl::TensorType_FLOAT32 || shape.size() == 1) {
      return m.Const(shape, v);
    }
    std::vector<int8_t> q(n);
    // Each value is divided by the same 0.05 that SetQuantization records below with zero point 0.
    for (int i = 0; i < n; ++i) q[i] = static_cast<int8_t>(v[i] / 0.05f);
    const int t = m.Const<int8_t>(shape, q, tfl::TensorType_INT8);
    m.editor().SetQuantization(t, {0.05f}, {0});
    return t;
  };
  // Slot 0 is the input, 1–4 and 5–8 are the two weight groups of the four gates, 12–15 the
  // biases, 18–19 the states, and 20–23 the layer normalization coefficients. The slots left at -1
  // are optional inputs this cell omits.
  std::vector<int> in(layer_norm ? 24 : 20, -1);
  in[0] = m.Input({1, kInput});
  for (int i : {1, 2, 3, 4}) in[i] = constant({kCell, kInput}, i);
  for (int i : {5, 6, 7, 8}) in[i] = constant({kCell, kCell}, i);
  for (int i : {12, 13, 14, 15}) in[i] = constant({kCell}, i);
  for (int i : {18, 19}) {
    in[i] = m.Tensor({1, kCell});
    // Marking the two state tensors variable makes them the cell's state rather than graph inputs
    // or constants.
    m.editor().subgraph().tensors[in[i]]->is_variable = true;
  }
  if (layer_norm) {
    for (int i : {20, 21, 22, 23}) {
      // Each of the four gates gets the same coefficients. One of them is negative.
      in[i] = m.Const({kCell}, std::vector<float>{1.0f, 0.5f, 2.0f, -1.0f});
    }
  }
  tfl::LSTMOptionsT o;
  o.fused_activation_function = tfl::ActivationFunctionType_TANH;
  m.Op(tfl::BuiltinOperator_LSTM, in, {m.Output({1, kCell})}, Options(o));
}

// Node types of quantized models, recurrent cells, selection and one-hot:
// each in a small model, imported, written back and run against the model
// itself on the CPU.
TEST(ReexportTest, ModelSpecificNodesMatchTheCpu) {
  std::unique_ptr<Road> road = ReexportRoad();
  ASSERT_NE(road, nullptr);
  const std::vector<NodeCase> cases = {
      {"quantize",
       [](TestModel& m) {
         // The output is int8 with scale 0.02 and zero point -3. The import must turn it into a
         // "quantize_and_dequantize" node.
         const int out = m.Output({1, 2, 3, 4}, tfl::TensorType_INT8);
         m.editor().SetQuantization(out, {0.02f}, {-3});
         m.Op(tfl::BuiltinOperator_QUANTIZE, {m.Input({1, 2, 3, 4})}, {out});
       },
       "quantize_and_dequantize"},
      {"one-hot",
       [](TestModel& m) {
         tfl::OneHotOptionsT o;
         // With axis -1 and depth 5, the [1, 1, 1] indices become [1, 1, 1, 5]. The fixed index 3
         // yields the row {-1, -1, -1, 2.5, -1}, because 2.5 is the on value and -1 the off value.
         o.axis = -1;
         m.Op(tfl::BuiltinOperator_ONE_HOT,
              {m.Input({1, 1, 1}, tfl::TensorType_INT32),
               m.Const<int32_t>({}, {5}, tfl::TensorType_INT32),
               m.Const({}, {2.5f}), m.Const({}, {-1.0f})},
              {m.Output({1, 1, 1, 5})}, Options(o));
       },
       "one_hot",
       {Values<int32_t>(kTfLiteInt32, {1, 1, 1}, {3})}},
      {"select, runtime branches",
       [](TestModel& m) {
         const int x = m.Input({1, 2, 3, 4});
         const int y = m.Input({1, 2, 3, 4});
         // The bool tensor is neither an input nor an output: LESS fills it and SELECT_V2 reads
         // it. The result takes x where x < y and y elsewhere.
         const int cond = m.Tensor({1, 2, 3, 4}, tfl::TensorType_BOOL);
         m.Op(tfl::BuiltinOperator_LESS, {x, y}, {cond});
         m.Op(tfl::BuiltinOperator_SELECT_V2, {cond, x, y},
              {m.Output({1, 2, 3, 4})});
       },
       "select_v2"},
      {"select, constant scalar branch",
       [](TestModel& m) {
         const int x = m.Input({1, 2, 3, 4});
         const int cond = m.Tensor({1, 2, 3, 4}, tfl::TensorType_BOOL);
         // The [1] constant broadcasts in GREATER, and the scalar -7 broadcasts as the true
         // branch. Elements above 0.25 become -7; the others keep x.
         m.Op(tfl::BuiltinOperator_GREATER, {x, m.Const({1}, {0.25f})}, {cond});
         m.Op(tfl::BuiltinOperator_SELECT_V2, {cond, m.Const({}, {-7.0f}), x},
              {m.Output({1, 2, 3, 4})});
       },
       "select_v2"},
      {"basic LSTM cell",
       [](TestModel& m) {
         const int x = m.Input({1, 3});
         const int activation = m.Input({1, 2});
         const int state = m.Input({1, 2});
         // The weights are [8, 5]: 4 gates times 2 cells, by 3 inputs plus 2 activations. Each
         // value is 0.1 * ((i * 5) % 7 - 3), which lies in [-0.3, 0.3].
         std::vector<float> w(8 * 5);
         for (int i = 0; i < 40; ++i) w[i] = 0.1f * ((i * 5) % 7 - 3);
         tfl::LSTMOptionsT o;
         o.fused_activation_function = tfl::ActivationFunctionType_TANH;
         o.kernel_type = tfl::LSTMKernelType_BASIC;
         // Of the four outputs, the first two are the new activation and state. The [1, 5] and [1,
         // 8] tensors are the basic kernel's intermediate tensors, and version 2 is the operator
         // version used with the basic kernel type.
         m.Op(tfl::BuiltinOperator_LSTM,
              {x, activation, m.Const({8, 5}, w),
               m.Const({8}, {0.1f, -0.2f, 0.3f, 0, 0.5f, -0.1f, 0.2f, 0.4f}),
               state},
              {m.Output({1, 2}), m.Output({1, 2}), m.Tensor({1, 5}),
               m.Tensor({1, 8})},
              Options(o), /*version=*/2);
       },
       "lstm"},
      {"full LSTM",
       [](TestModel& m) { FullLstm(m, tfl::TensorType_FLOAT32, false); },
       "fully_connected"},
      {"full LSTM, layer normalization",
       [](TestModel& m) { FullLstm(m, tfl::TensorType_FLOAT32, true); },
       "mean_stddev_normalization"},
      // Integer inputs whose largest magnitude is 127 pass the hybrid
      // kernel's own input quantization unchanged.
      {"full LSTM, int8 weights",
       [](TestModel& m) { FullLstm(m, tfl::TensorType_INT8, false); },
       "fully_connected_int8",
       {Values<float>(kTfLiteFloat32, {1, 3}, {127.0f, -3.0f, 40.0f})}},
  };
  CheckNodeCases(*road, cases);
}

// The runtime's pooling parameters, valid padding.
std::vector<uint8_t> PoolOptions(int stride, int filter) {
  // Zero-initializing the struct fills every field the code does not set. The struct's raw bytes
  // become the custom operator's options, so the kernel reads them with the same layout.
  // PoolOptions(2, 2) maps a 4x4 input to 2x2.
  TfLitePoolParams params{};
  params.padding = kTfLitePaddingValid;
  params.stride_width = params.stride_height = stride;
  params.filter_width = params.filter_height = filter;
  std::vector<uint8_t> bytes(sizeof(params));
  std::memcpy(bytes.data(), &params, sizeof(params));
  return bytes;
}

// Each value is scale * ((i * 7) % 13), so the values run from 0 to 12 times scale in a shuffled
// order. For example, i = 2 gives 14 % 13 = 1, so the value is scale.
std::vector<float> Ramp(int n, float scale) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = scale * ((i * 7) % 13);
  return v;
}

// The custom transposed convolution with a bias: stride 2, a square
// kernel, 3x3x2 input, 3 output channels.
void TransposeConvBias(TestModel& m, TfLitePadding padding, int kernel) {
  TfLiteTransposeConvParams params{};
  params.padding = padding;
  params.stride_width = params.stride_height = 2;
  std::vector<uint8_t> options(sizeof(params));
  std::memcpy(options.data(), &params, sizeof(params));
  // The output side is 2 * (3 - 1) + kernel - total. For valid padding with kernel 3 that is 4 + 3
  // - 0 = 7. For same padding with kernel 4, total = 3 and the side is 4 + 4 - 3 = 5.
  const int total = padding == kTfLitePaddingSame ? kernel - 1 : 0;
  const int side = 2 * 2 + kernel - total;
  // The weights hold 3 * kernel * kernel * 2 values, which equals Ramp's 18 * kernel * kernel / 3.
  // For kernel 3 that is 54.
  m.editor().AddCustomOperator(
      "Convolution2DTransposeBias",
      {m.Input({1, 3, 3, 2}),
       m.Const({3, kernel, kernel, 2}, Ramp(18 * kernel * kernel / 3, 0.1f)),
       m.Const({3}, {0.5f, -1.0f, 0.25f})},
      {m.Output({1, side, side, 3})}, std::move(options));
}

// A matrix that scales, shears and shifts, as [1, 4, 4].
TensorData Matrix() {
  // Read row by row, the last column holds the shifts 0.5 and 0.3, the upper-left 2x2 block holds
  // the scale and shear, and the bottom row is 0 0 0 1.
  return Values<float>(
      kTfLiteFloat32, {1, 4, 4},
      {1.2f, 0.1f, 0, 0.5f, -0.1f, 1.1f, 0, 0.3f, 0, 0, 1, 0, 0, 0, 0, 1});
}

// The custom operations, each in a small model, imported (and rewritten to
// version 1 where the passes do), written back as the custom operators or
// builtins that compute the nodes, and run against the model itself on the
// CPU kernels.
TEST(ReexportTest, CustomOperationsMatchTheCpu) {
  std::unique_ptr<Road> road = ReexportRoad();
  ASSERT_NE(road, nullptr);
  // Operators get version 1 unless a case passes another.
  auto add = [](TestModel& m, const char* name, std::vector<int> in,
                std::vector<int> out, std::vector<uint8_t> options,
                int version = 1) {
    m.editor().AddCustomOperator(name, std::move(in), std::move(out),
                                 std::move(options), version);
  };
  // Reshapes `from` to `shape`, giving the shape twice: as the option's new_shape and as an int32
  // constant second input. A negative `to` creates a fresh intermediate tensor; otherwise the
  // given tensor, such as a model output, receives the result.
  auto reshape = [](TestModel& m, int from, std::vector<int> shape,
                    int to = -1) {
    if (to < 0) to = m.Tensor(shape);
    tfl::ReshapeOptionsT o;
    o.new_shape = shape;
    m.Op(tfl::BuiltinOperator_RESHAPE,
         {from, m.Const<int32_t>({static_cast<int>(shape.size())}, shape,
                                 tfl::TensorType_INT32)},
         {to}, Options(o));
    return to;
  };
  // Builds the option map of the version 2 landmarks operator, in which only the two scales vary
  // between uses.
  auto landmarks_v2 = [](float scale) {
    return FlexMap([&](flexbuffers::Builder& fbb) {
      IntVector(fbb, "subset_idxs", {0, 1, 2, 3});
      fbb.Int("left_rotation_idx", 0);
      fbb.Int("right_rotation_idx", 1);
      fbb.Float("target_rotation_radians", 0.25f);
      fbb.Int("output_height", 8);
      fbb.Int("output_width", 8);
      fbb.Float("scale_x", scale);
      fbb.Float("scale_y", scale);
    });
  };
  const std::vector<NodeCase> cases = {
      {"max pooling with indices, unpooling",
       [&](TestModel& m) {
         // The pooled tensor is both a model output and the unpooling's input. The indices tensor
         // only links the two custom operators.
         const int pooled = m.Output({1, 2, 2, 2});
         const int indices = m.Tensor({1, 2, 2, 2});
         add(m, "MaxPoolingWithArgmax2D", {m.Input({1, 4, 4, 2})},
             {pooled, indices}, PoolOptions(2, 2));
         add(m, "MaxUnpooling2D", {pooled, indices}, {m.Output({1, 4, 4, 2})},
             PoolOptions(2, 2));
       },
       "max_unpooling"},
      {"transposed convolution with bias, valid",
       [&](TestModel& m) { TransposeConvBias(m, kTfLitePaddingValid, 3); },
       "convolution_transposed"},
      {"transposed convolution with bias, same",
       [&](TestModel& m) { TransposeConvBias(m, kTfLitePaddingSame, 4); },
       "convolution_transposed"},
      {"resampler",
       [&](TestModel& m) {
         // Both inputs are fixed ramps of 40 values with different scales, rather than random
         // inputs.
         add(m, "Resampler", {m.Input({1, 4, 5, 2}), m.Input({1, 4, 5, 2})},
             {m.Output({1, 4, 5, 2})}, {});
       },
       "resampler",
       {Values(kTfLiteFloat32, {1, 4, 5, 2}, Ramp(40, 0.5f)),
        Values(kTfLiteFloat32, {1, 4, 5, 2}, Ramp(40, 0.3f))}},
      {"keep if max",
       [&](TestModel& m) {
         // The 5x5x2 input is read through a 3x3 window. The replace value given is -2.
         add(m, "KeepIfMax2D", {m.Input({1, 5, 5, 2})},
             {m.Output({1, 5, 5, 2})}, FlexMap([](flexbuffers::Builder& fbb) {
               fbb.Int("kernel_height", 3);
               fbb.Int("kernel_width", 3);
               fbb.Float("replace_value", -2.0f);
             }));
       },
       kKeepIfMax2dPt2Type},
      {"transform tensor, version 1",
       [&](TestModel& m) {
         // Version 1 reads "mode" and an "output_size" vector. The version 2 case below gives the
         // same size as two separate ints, and both must import to the same node type.
         add(m, "TransformTensor", {m.Input({1, 6, 6, 3}), m.Input({1, 4, 4})},
             {m.Output({1, 4, 4, 3})}, FlexMap([](flexbuffers::Builder& fbb) {
               fbb.String("mode", "bilinear");
               IntVector(fbb, "output_size", {4, 4});
             }));
       },
       kTransformTensorBilinearType,
       {Values(kTfLiteFloat32, {1, 6, 6, 3}, Ramp(108, 0.25f)), Matrix()}},
      {"transform tensor, version 2",
       [&](TestModel& m) {
         add(m, "TransformTensorBilinear",
             {m.Input({1, 6, 6, 3}), m.Input({1, 4, 4})},
             {m.Output({1, 4, 4, 3})}, FlexMap([](flexbuffers::Builder& fbb) {
               fbb.Int("output_height", 4);
               fbb.Int("output_width", 4);
             }),
             2);
       },
       kTransformTensorBilinearType,
       {Values(kTfLiteFloat32, {1, 6, 6, 3}, Ramp(108, 0.25f)), Matrix()}},
      {"transform landmarks, version 2",
       [&](TestModel& m) {
         add(m, "TransformLandmarks", {m.Input({1, 6, 3}), m.Input({1, 4, 4})},
             {m.Output({1, 6, 3})}, {}, 2);
       },
       kTransformLandmarksType,
       {Values(kTfLiteFloat32, {1, 6, 3}, Ramp(18, 0.5f)), Matrix()}},
      {"transform landmarks, version 2 between reshapes",
       [&](TestModel& m) {
         // The landmarks enter flat as [1, 18], are reshaped to [1, 6, 3] for the operator, and
         // are reshaped back to [1, 18] directly into the model output.
         const int points = m.Tensor({1, 6, 3});
         add(m, "TransformLandmarks",
             {reshape(m, m.Input({1, 18}), {1, 6, 3}), m.Input({1, 4, 4})},
             {points}, {}, 2);
         reshape(m, points, {1, 18}, m.Output({1, 18}));
       },
       kTransformLandmarksType,
       {Values(kTfLiteFloat32, {1, 18}, Ramp(18, 0.5f)), Matrix()}},
      {"roi to transform matrix, version 1",
       [&](TestModel& m) {
         // The output size is {8, 6} here and height 8, width 6 in the version 2 case. Both
         // encodings must yield the same node type.
         add(m, "RoIToTransformMatrix", {m.Input({1, 4})},
             {m.Output({1, 4, 4})}, FlexMap([](flexbuffers::Builder& fbb) {
               IntVector(fbb, "output_size", {8, 6});
             }));
       },
       kRoIToTransformMatrixType},
      {"roi to transform matrix, version 2",
       [&](TestModel& m) {
         add(m, "RoIToTransformMatrix", {m.Input({1, 4})},
             {m.Output({1, 4, 4})}, FlexMap([](flexbuffers::Builder& fbb) {
               fbb.Int("output_height", 8);
               fbb.Int("output_width", 6);
             }),
             2);
       },
       kRoIToTransformMatrixType},
      {"landmarks to transform matrix, version 1",
       [&](TestModel& m) {
         // The 18 inputs are 6 landmarks of 3 dimensions each, matching "dimensions" 3 and
         // "landmarks_range" 6.
         add(m, "Landmarks2TransformMatrix", {m.Input({1, 1, 1, 18})},
             {m.Output({1, 4, 4})}, FlexMap([](flexbuffers::Builder& fbb) {
               fbb.Int("dimensions", 3);
               fbb.Int("landmarks_range", 6);
               fbb.Int("left_rotation_idx", 0);
               fbb.Int("right_rotation_idx", 1);
               fbb.Float("bbox_size_multiplier", 1.5f);
               IntVector(fbb, "input_hw", {32, 32});
               IntVector(fbb, "output_hw", {8, 8});
               IntVector(fbb, "subset", {0, 1, 2, 3});
             }));
       },
       kLandmarksToTransformMatrixType},
      {"landmarks to transform matrix, version 2 after a scale",
       [&](TestModel& m) {
         const int scaled = m.Tensor({1, 6, 3});
         // A scalar MUL by 2 sits between the reshape and the operator, so the import sees the
         // landmarks only through this scale.
         m.Op(tfl::BuiltinOperator_MUL,
              {reshape(m, m.Input({1, 18}), {1, 6, 3}), m.Const({}, {2.0f})},
              {scaled}, Options(tfl::MulOptionsT()));
         add(m, "Landmarks2TransformMatrix", {scaled}, {m.Output({1, 4, 4})},
             landmarks_v2(1.25f), 2);
       },
       kLandmarksToTransformMatrixType},
  };
  CheckNodeCases(*road, cases);

  // Without the scale folded in, the kernel reads [1, 6, 3] landmarks by
  // flat index as it reads [1, 18]: the import takes it.
  TestModel m;
  // This model is only imported, never run: its sole check is that ImportModel succeeds.
  add(m, "Landmarks2TransformMatrix", {m.Input({1, 6, 3})},
      {m.Output({1, 4, 4})}, landmarks_v2(1.5f), 2);
  GraphFloat32 graph;
  const absl::Status imported = ImportModel(m.Serialize(), true, &graph);
  EXPECT_TRUE(imported.ok()) << imported;
}

}  // namespace
}  // namespace sorvane::testing
