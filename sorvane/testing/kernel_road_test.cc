// Kernels against the runtime's CPU kernels through the oracle: the case
// families on kernel roads with faked vendors, a planted fault, and the
// wiring of run-time weights through the weights converter. The sweeps over
// every row and road carry the `long` label (kernel_road_long_test.cc);
// these keep a spread of rows.

#include "sorvane/testing/kernel_road.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gtest/gtest.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/tasks/elementwise.h"
#include "sorvane/common/tasks/fully_connected.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

TEST(KernelRoadTest, FullyConnectedRowsOnEveryVendorRoad) {
  // Every 26th row, each road from another first row: between them each
  // batch, input and output width turns up.
  int first = 0;
  for (const KernelRoadOptions& options : FullyConnectedRoads()) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "fully_connected", 26, first);
    first += 6;
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << tally.Summary();
    EXPECT_GE(tally.passed, 4);
  }
}

TEST(KernelRoadTest, AcceptedConvolutionRowsMatch) {
  // Every 9th row, each road from another first row: strided rows on the
  // first road, dilated ones on the second, 1x1 and unit strides on the
  // third. All of them on the long sweep.
  int first = 1;
  for (const KernelRoadOptions& options : ConvolutionRoads()) {
    SCOPED_TRACE(options.name);
    KernelRoadOptions constants = options;
    constants.makers["convolution_2d"] = MakeConvConstants;
    KernelRoad road(constants);
    // Refused only where the kernel's own predicate says so (groups, output
    // slices, the constant-memory budget), with its words, and most rows
    // taken.
    const FamilyTally tally =
        RunFamily(road, "conv", 9, first, [&](const oracle::Case& c) {
          return ConvConstantsRefusal(c, options);
        });
    first = (first + 1) % 3;
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_GT(tally.passed, tally.refused) << tally.Summary();
    std::printf("%s conv rows: %d passed, %d refused\n", options.name.c_str(),
                tally.passed, tally.refused);
  }
}

TEST(KernelRoadTest, GenericConvolutionOnEveryVendorRoad) {
  // Every 7th row, each road from another first row; every row of every
  // road on the long sweep.
  int first = 0;
  for (const KernelRoadOptions& options : ConvGenericRoads()) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "conv", 7, first);
    first = (first + 3) % 7;
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << tally.Summary();
    EXPECT_GE(tally.passed, 4);
  }
}

TEST(KernelRoadTest, CpuDeviceConvolutionInOtherBlockings) {
  // The CPU-device kernel forced to blockings the guess does not choose:
  // one output, odd counts (partial work groups and slice groups), the
  // largest block, two source slices a step (refused where they do not
  // divide the source's), on textures and buffers.
  struct Case {
    ConvCpuDevice::Params params;
    TensorStorageType storage;
    int first;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 1, 1, 1}, TensorStorageType::TEXTURE_2D, 0},
           {{3, 5, 1, 7}, TensorStorageType::BUFFER, 1},
           {{8, 8, 1, 8}, TensorStorageType::TEXTURE_2D, 2},
           {{5, 3, 2, 16}, TensorStorageType::BUFFER, 3}}) {
    const ConvCpuDevice::Params& p = c.params;
    KernelRoadOptions options;
    options.name = absl::StrCat("cpu device ", p.pixels, "x", p.slices, " l",
                                p.loop_slices, " wg", p.work_group);
    options.storage = c.storage;
    options.makers["convolution_2d"] = ForcedConvCpuDeviceMaker(p);
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "conv", 5, c.first);
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_GE(tally.passed, 3) << tally.Summary();
  }
}

TEST(KernelRoadTest, RuntimeWeightsConvolutionMatchesConstantWeights) {
  // The weights of a 1x1 convolution fed as a model input, through the
  // converter into the layout the generic convolution asks for.
  for (const KernelRoadOptions& options :
       {ConvGenericRoads()[0], ConvGenericRoads()[2], ConvGenericRoads()[7]}) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const std::string model = RuntimeWeightsModel(3, 13, 6);
    const orvanta::engine_oracle::RowResult r =
        oracle::CheckModel(road, "run-time weights", model,
                           RuntimeWeightsInputs(model));
    EXPECT_TRUE(r.passed) << r.ToString();
    ASSERT_EQ(road.last_timings().size(), 2u);
    EXPECT_EQ(road.last_timings()[0].node_type, "bhwc_tensor_to_conv_weights");
  }
}

TEST(KernelRoadTest, DroppedBiasFailsEveryRowAtItsWorstElement) {
  KernelRoadOptions options;
  options.name = "kernel_without_bias";
  options.makers["fully_connected"] =
      [](const KernelRequest& request) -> absl::StatusOr<MadeKernel> {
    FullyConnectedAttributes attr =
        *request.node->operation.TryGetAttributes<FullyConnectedAttributes>();
    attr.bias.data.assign(attr.bias.data.size(), 0.0f);
    absl::StatusOr<FullyConnected> op = CreateFullyConnected(
        *request.gpu_info, request.definition, attr, &request.input_shapes[0]);
    if (!op.ok()) return op.status();
    return MadeKernel{std::make_unique<FullyConnected>(std::move(*op)), {}};
  };
  KernelRoad road(options);
  absl::StatusOr<std::vector<oracle::Case>> cases =
      oracle::CaseTable("fully_connected");
  ASSERT_TRUE(cases.ok()) << cases.status();
  int rows = 0;
  for (size_t i = 0; i < cases->size(); i += 17) {
    const oracle::RowResult r = oracle::CheckCase(road, (*cases)[i]);
    SCOPED_TRACE(r.ToString());
    ASSERT_TRUE(r.status.ok());
    EXPECT_FALSE(r.passed);
    const oracle::OutputReport* worst = r.worst();
    ASSERT_NE(worst, nullptr);
    EXPECT_GT(worst->ratio, 1.0);
    EXPECT_TRUE(absl::StrContains(r.ToString(), "worst out(")) << r.ToString();
    ++rows;
  }
  EXPECT_GE(rows, 5);
}

TEST(KernelRoadTest, FusedActivationsJoinTheirKernel) {
  for (const tflite::ActivationFunctionType activation :
       {tflite::ActivationFunctionType_RELU,
        tflite::ActivationFunctionType_RELU6,
        tflite::ActivationFunctionType_RELU_N1_TO_1}) {
    SCOPED_TRACE(tflite::EnumNameActivationFunctionType(activation));
    orvanta::model_tools::ModelEditor editor;
    const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {3, 13});
    std::vector<float> weights(6 * 13);
    for (size_t i = 0; i < weights.size(); ++i) {
      weights[i] = 0.4f * static_cast<float>(static_cast<int>(i % 11) - 5);
    }
    const int w =
        editor.AddConstTensor("w", tflite::TensorType_FLOAT32, {6, 13}, weights);
    const int b = editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {6},
                                        std::vector<float>{-2, -1, 0, 1, 2, 3});
    const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, {3, 6});
    tflite::FullyConnectedOptionsT o;
    o.fused_activation_function = activation;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    editor.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED, {x, w, b}, {y},
                       std::move(options));
    editor.SetInputs({x});
    editor.SetOutputs({y});
    const std::string model = editor.Serialize();
    absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 5);
    ASSERT_TRUE(inputs.ok()) << inputs.status();

    KernelRoad road(KernelRoadOptions{});
    const oracle::RowResult r =
        oracle::CheckModel(road, "fused activation", model, *inputs);
    EXPECT_TRUE(r.passed) << r.ToString();
    // The clamp ran inside the layer's kernel, not as one of its own.
    ASSERT_EQ(road.last_timings().size(), 1u);
    EXPECT_EQ(road.last_timings()[0].node_type, "fully_connected");
  }
}

TEST(KernelRoadTest, NodeWithoutMakerIsRefusedByType) {
  KernelRoad road(KernelRoadOptions{});
  // FLOOR has no kernel of its own.
  orvanta::model_tools::ModelEditor editor;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, 2, 3, 4});
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, {1, 2, 3, 4});
  editor.AddOperator(tflite::BuiltinOperator_FLOOR, {x}, {y});
  editor.SetInputs({x});
  editor.SetOutputs({y});
  const std::string model = editor.Serialize();
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 3);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  const absl::StatusOr<oracle::Tensors> got = road.Run(model, *inputs);
  EXPECT_EQ(got.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_TRUE(absl::StrContains(got.status().message(), "'floor'"))
      << got.status();
}

TEST(KernelRoadTest, ElementwiseRowsOnEveryRoad) {
  // The four roads and faked vendors, each from another first row: between
  // them every row runs (all of them on each road in the long sweep).
  std::vector<KernelRoadOptions> roads = ElementwiseRoads();
  const int stride = static_cast<int>(roads.size());
  int first = 0;
  for (const KernelRoadOptions& options : roads) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "elementwise", stride, first++);
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << absl::StrJoin(tally.refusals, "\n");
    EXPECT_GT(tally.passed, 20);
  }
}

// A model of `ops` applied in turn to a 1x5x3x`c` input, each of one input.
std::string Chain(const std::vector<tflite::BuiltinOperator>& ops, int c,
                  int fc_out = 0) {
  orvanta::model_tools::ModelEditor editor;
  int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, 5, 3, c});
  editor.SetInputs({x});
  for (size_t i = 0; i < ops.size(); ++i) {
    const int y = editor.AddTensor(absl::StrCat("y", i),
                                   tflite::TensorType_FLOAT32, {1, 5, 3, c});
    editor.AddOperator(ops[i], {x}, {y});
    x = y;
  }
  if (fc_out > 0) {
    std::vector<float> weights(fc_out * c);
    for (size_t i = 0; i < weights.size(); ++i) {
      weights[i] = 0.25f * static_cast<float>(static_cast<int>(i % 7) - 3);
    }
    const int w = editor.AddConstTensor("w", tflite::TensorType_FLOAT32,
                                        {fc_out, c}, weights);
    const int b = editor.AddConstTensor("b", tflite::TensorType_FLOAT32,
                                        {fc_out}, std::vector<float>(fc_out));
    const int y =
        editor.AddTensor("fc", tflite::TensorType_FLOAT32, {1, 5, 3, fc_out});
    tflite::FullyConnectedOptionsT o;
    o.keep_num_dims = true;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    editor.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED, {x, w, b}, {y},
                       std::move(options));
    x = y;
  }
  editor.SetOutputs({x});
  return editor.Serialize();
}

TEST(KernelRoadTest, ChainsAndGeluOnTheFourRoads) {
  // The chains hand each kernel's result to the next: every row on the four
  // roads (as the engine's roads run them whole in the long tests).
  std::vector<KernelRoadOptions> roads = ElementwiseRoads();
  roads.resize(4);
  absl::StatusOr<std::vector<oracle::Case>> builder_rows =
      oracle::CaseTable("model_builder");
  ASSERT_TRUE(builder_rows.ok()) << builder_rows.status();
  const oracle::Case* gelu = nullptr;
  for (const oracle::Case& c : *builder_rows) {
    if (c.name == "GELU 1x4x3x5") gelu = &c;
  }
  ASSERT_NE(gelu, nullptr);
  int first = 0;
  for (const KernelRoadOptions& options : roads) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    // Every row on two roads, each road from another first row.
    const FamilyTally tally = RunFamily(road, "chain", 2, first);
    first = 1 - first;
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << absl::StrJoin(tally.refusals, "\n");
    EXPECT_EQ(tally.passed, 4);
    // The one-slice-and-a-lane GELU against the runtime's erf form.
    const oracle::RowResult r = oracle::CheckCase(road, *gelu);
    EXPECT_TRUE(r.passed) << r.ToString();
  }
}

TEST(KernelRoadTest, EveryNodeOfAGraphRunsInOrder) {
  // ADD of two inputs, then LOGISTIC: two kernels, in order.
  orvanta::model_tools::ModelEditor editor;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, 4, 4, 5});
  const int x2 =
      editor.AddTensor("x2", tflite::TensorType_FLOAT32, {1, 4, 4, 5});
  const int sum = editor.AddTensor("sum", tflite::TensorType_FLOAT32, {1, 4, 4, 5});
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, {1, 4, 4, 5});
  tflite::BuiltinOptionsUnion add;
  add.Set(tflite::AddOptionsT());
  editor.AddOperator(tflite::BuiltinOperator_ADD, {x, x2}, {sum},
                     std::move(add));
  editor.AddOperator(tflite::BuiltinOperator_LOGISTIC, {sum}, {y});
  editor.SetInputs({x, x2});
  editor.SetOutputs({y});
  const std::string model = editor.Serialize();
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 3);
  ASSERT_TRUE(inputs.ok());
  KernelRoadOptions options;
  options.makers["sigmoid"] = [](const KernelRequest& request) {
    // Not linked into the ADD: a kernel of its own.
    absl::StatusOr<GPUOperation> op = CreateElementwiseOneInputWithBroadcast(
        *request.gpu_info, request.definition, OperationType::SIGMOID,
        request.input_shapes[0], request.output_shapes[0]);
    if (!op.ok()) return absl::StatusOr<MadeKernel>(op.status());
    return absl::StatusOr<MadeKernel>(
        MadeKernel{std::make_unique<GPUOperation>(std::move(*op)), {}});
  };
  KernelRoad road(options);
  const oracle::RowResult r = oracle::CheckModel(road, "add then logistic",
                                                 model, *inputs);
  EXPECT_TRUE(r.passed) << r.ToString();
  ASSERT_EQ(road.last_timings().size(), 2u);
  EXPECT_EQ(road.last_timings()[0].node_type, "add");
  EXPECT_EQ(road.last_timings()[1].node_type, "sigmoid");
}

TEST(KernelRoadTest, PaddingLanesStayZeroBeforeAFullyConnectedLayer) {
  // log and rsqrt of the padding zeros are -Inf and Inf; the next layer's
  // zero weights would turn them into NaN in every real channel.
  for (const auto op :
       {tflite::BuiltinOperator_LOG, tflite::BuiltinOperator_RSQRT}) {
    SCOPED_TRACE(tflite::EnumNameBuiltinOperator(op));
    const std::string model =
        Chain({tflite::BuiltinOperator_ABS, op}, 3, /*fc_out=*/4);
    absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 9);
    ASSERT_TRUE(inputs.ok());
    for (CalculationsPrecision precision :
         {CalculationsPrecision::F32, CalculationsPrecision::F16}) {
      KernelRoadOptions options;
      options.precision = precision;
      KernelRoad road(options);
      const oracle::RowResult r =
          oracle::CheckModel(road, "padding lanes", model, *inputs);
      EXPECT_TRUE(r.passed) << r.ToString();
    }
  }
  // Softmax of logits far below zero: exp(padding - maximum) overflows. One
  // position (the one-pixel kernel) and 40 (the general one).
  for (const std::vector<int>& shape :
       {std::vector<int>{1, 1, 1, 3}, std::vector<int>{1, 8, 5, 3}}) {
    SCOPED_TRACE(absl::StrCat("softmax over ", shape[1] * shape[2],
                              " positions"));
    orvanta::model_tools::ModelEditor editor;
    const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, shape);
    const int p = editor.AddTensor("p", tflite::TensorType_FLOAT32, shape);
    tflite::SoftmaxOptionsT o;
    o.beta = 1.0f;
    tflite::BuiltinOptionsUnion softmax;
    softmax.Set(std::move(o));
    editor.AddOperator(tflite::BuiltinOperator_SOFTMAX, {x}, {p},
                       std::move(softmax));
    const int w = editor.AddConstTensor(
        "w", tflite::TensorType_FLOAT32, {4, 3},
        std::vector<float>{1, 2, 3, -1, 0.5f, 0, 2, 2, 2, 0, 0, 1});
    const int b = editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {4},
                                        std::vector<float>(4));
    std::vector<int> out_shape = shape;
    out_shape.back() = 4;
    const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, out_shape);
    tflite::FullyConnectedOptionsT fc;
    fc.keep_num_dims = true;
    tflite::BuiltinOptionsUnion fc_options;
    fc_options.Set(std::move(fc));
    editor.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED, {p, w, b}, {y},
                       std::move(fc_options));
    editor.SetInputs({x});
    editor.SetOutputs({y});
    const std::string model = editor.Serialize();
    absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 9);
    ASSERT_TRUE(inputs.ok());
    auto* logits = reinterpret_cast<float*>((*inputs)[0].bytes.data());
    for (int64_t i = 0; i < (*inputs)[0].elements(); ++i) {
      logits[i] = -100.0f - static_cast<float>(i % 3);
    }
    // The four precisions.
    std::vector<KernelRoadOptions> roads = ElementwiseRoads();
    roads.resize(4);
    for (const KernelRoadOptions& options : roads) {
      SCOPED_TRACE(options.name);
      KernelRoad road(options);
      const oracle::RowResult r =
          oracle::CheckModel(road, "softmax padding lanes", model, *inputs);
      EXPECT_TRUE(r.passed) << r.ToString();
    }
  }
}

TEST(KernelRoadTest, RuntimeWeightsPassThroughTheConverter) {
  for (WeightsLayout layout : {WeightsLayout::kOSpatialIOGroupI4O4,
                               WeightsLayout::k2DI4SpatialIOOGroupO4}) {
    for (CalculationsPrecision precision :
         {CalculationsPrecision::F32, CalculationsPrecision::F16}) {
      SCOPED_TRACE(absl::StrCat("layout ", static_cast<int>(layout),
                                " precision ", static_cast<int>(precision)));
      KernelRoadOptions options;
      options.name = "kernel_runtime_weights";
      options.precision = precision;
      options.makers["convolution_2d"] = RuntimeWeightsMaker(layout);
      KernelRoad road(options);
      // 2 x 7 inputs times run-time 6 x 7 weights, plus a constant bias.
      const std::string model = RuntimeWeightsModel(2, 7, 6);
      const oracle::RowResult r = oracle::CheckModel(
          road, "run-time weights", model, RuntimeWeightsInputs(model));
      EXPECT_TRUE(r.passed) << r.ToString();
      ASSERT_EQ(road.last_timings().size(), 2u);
      EXPECT_EQ(road.last_timings()[0].node_type, "bhwc_tensor_to_conv_weights");
      EXPECT_EQ(road.last_timings()[1].node_type, "convolution_2d");
    }
  }
}

TEST(KernelRoadTest, TransposedConvolutionRowsOnVendorRoads) {
  // Every 5th row, each road from another first row; all rows on every
  // road and precision on the long sweep.
  int first = 0;
  for (const KernelRoadOptions& options : TransposedRoads()) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "conv_transposed", 5, first);
    first = (first + 2) % 5;
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << tally.Summary();
    EXPECT_GE(tally.passed, 9);
  }
}

TEST(KernelRoadTest, ForcedTransposedKernelsPassTheRowsTheyTake) {
  // Between them the rows hold every padding parity of the 3x3 kernel and
  // the 2n - 1 destinations of the 3x3-thin one.
  for (const char* kernel : {"3x3", "4x4", "3x3_thin", "thin"}) {
    int first = 0, passed = 0;
    for (const KernelRoadOptions& options : ForcedTransposedRoads(kernel)) {
      SCOPED_TRACE(options.name);
      KernelRoad road(options);
      const FamilyTally tally = RunFamily(road, "conv_transposed", 2, first);
      first = 1 - first;
      passed += tally.passed;
      EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
      for (const std::string& r : tally.refusals) {
        EXPECT_TRUE(absl::StrContains(r, "does not take it")) << r;
      }
    }
    EXPECT_GE(passed, 4) << kernel;
  }
}

// `t` (NHWC float) with every channel of column `x` set to +Inf.
void InfColumn(oracle::TensorData* t, int x) {
  const int h = t->shape[1], w = t->shape[2], c = t->shape[3];
  auto* values = reinterpret_cast<float*>(t->bytes.data());
  for (int b = 0; b < t->shape[0]; ++b) {
    for (int y = 0; y < h; ++y) {
      for (int k = 0; k < c; ++k) {
        values[((b * h + y) * w + x) * c + k] = INFINITY;
      }
    }
  }
}

TEST(KernelRoadTest, InfAtTheEdgeReachesOnlyTheOutputsItFeeds) {
  // Taps outside the source read the clamped edge. With positive weights an
  // output the Inf feeds is +Inf, any other finite; a tap that multiplies
  // the edge by zero instead of leaving it out gives NaN in either.
  // Enough for 4 x 4 windows of 4 channels in and out.
  std::vector<float> weights(4 * 4 * 4 * 4);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.05f * (1 + i % 5);
  {
    // Dilation 2, SAME: output column 6 taps columns 4, 6 and 8 (outside),
    // and alone is sliced out to be compared; columns 5 and 7 read the Inf
    // itself, which the runtime's kernel clamps to the largest float.
    orvanta::model_tools::ModelEditor editor;
    const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, 6, 8, 4});
    const int w = editor.AddConstTensor(
        "w", tflite::TensorType_FLOAT32, {4, 3, 3, 4},
        std::vector<float>(weights.begin(), weights.begin() + 4 * 3 * 3 * 4));
    const int b = editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {4},
                                        std::vector<float>{0, 1, -1, 2});
    const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, {1, 6, 8, 4});
    tflite::Conv2DOptionsT o;
    o.padding = tflite::Padding_SAME;
    o.stride_w = o.stride_h = 1;
    o.dilation_w_factor = o.dilation_h_factor = 2;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    editor.AddOperator(tflite::BuiltinOperator_CONV_2D, {x, w, b}, {y},
                       std::move(options));
    const auto ints = [&](const char* name, std::vector<int32_t> v) {
      return editor.AddConstTensor(name, tflite::TensorType_INT32, {4}, v);
    };
    const int column =
        editor.AddTensor("column", tflite::TensorType_FLOAT32, {1, 6, 1, 4});
    tflite::BuiltinOptionsUnion slice;
    slice.Set(tflite::StridedSliceOptionsT());
    editor.AddOperator(tflite::BuiltinOperator_STRIDED_SLICE,
                       {y, ints("begin", {0, 0, 6, 0}),
                        ints("end", {1, 6, 7, 4}), ints("strides", {1, 1, 1, 1})},
                       {column}, std::move(slice));
    editor.SetInputs({x});
    editor.SetOutputs({column});
    const std::string model = editor.Serialize();
    absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 5);
    ASSERT_TRUE(inputs.ok()) << inputs.status();
    InfColumn(&(*inputs)[0], 7);
    for (const KernelRoadOptions& options : ConvolutionRoads()) {
      SCOPED_TRACE(options.name);
      KernelRoadOptions constants = options;
      constants.makers["convolution_2d"] = MakeConvConstants;
      KernelRoad road(constants);
      const oracle::RowResult r =
          oracle::CheckModel(road, "Inf in the last column", model, *inputs);
      EXPECT_TRUE(r.passed) << r.ToString();
    }
  }
  // Transposed, stride 2: the window of the first and last outputs reaches
  // one column past the source on either side.
  struct Transposed {
    const char* kernel;  // empty: the generic one
    int k;
  };
  for (const Transposed& t : {Transposed{"", 3}, Transposed{"3x3", 3},
                              Transposed{"4x4", 4}}) {
    const std::string model =
        TransposedModel({1, 4, 5, 4}, {1, 8, 10, 4}, t.k, 2,
                        std::vector<float>(weights.begin(),
                                           weights.begin() + 4 * t.k * t.k * 4),
                        false);
    absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 6);
    ASSERT_TRUE(inputs.ok()) << inputs.status();
    InfColumn(&(*inputs)[0], 0);
    InfColumn(&(*inputs)[0], 4);
    for (const KernelRoadOptions& options :
         *t.kernel == 0 ? TransposedRoads() : ForcedTransposedRoads(t.kernel)) {
      SCOPED_TRACE(absl::StrCat(t.kernel, " ", options.name));
      KernelRoad road(options);
      const oracle::RowResult r =
          oracle::CheckModel(road, "Inf in the edge columns", model, *inputs);
      EXPECT_TRUE(r.passed) << r.ToString();
    }
  }
}

// The custom transposed convolution with its bias, against its own CPU
// kernel (which the re-export road registers with the oracle).
TEST(KernelRoadTest, CustomTransposedConvolutionWithBias) {
  RegisterReexportRoad();
  orvanta::model_tools::ModelEditor editor;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, 4, 5, 5});
  std::vector<float> weights(3 * 3 * 3 * 5);
  for (size_t i = 0; i < weights.size(); ++i) {
    weights[i] = 0.1f * static_cast<float>(static_cast<int>(i % 9) - 4);
  }
  const int w = editor.AddConstTensor("w", tflite::TensorType_FLOAT32,
                                      {3, 3, 3, 5}, weights);
  const int b = editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {3},
                                      std::vector<float>{0.5f, -1.0f, 2.0f});
  // Its own output rule: (n - 1) * stride + k - total padding, 8 x 9.
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, {1, 8, 9, 3});
  // Padding (1 = SAME), stride width, stride height.
  const int32_t params[] = {1, 2, 2};
  std::vector<uint8_t> custom(sizeof(params));
  std::memcpy(custom.data(), params, sizeof(params));
  editor.AddCustomOperator("Convolution2DTransposeBias", {x, w, b}, {y},
                           custom);
  editor.SetInputs({x});
  editor.SetOutputs({y});
  const std::string model = editor.Serialize();
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 3);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  for (const KernelRoadOptions& options : TransposedRoads()) {
    KernelRoad road(options);
    const oracle::RowResult r =
        oracle::CheckModel(road, "Convolution2DTransposeBias", model, *inputs);
    EXPECT_TRUE(r.passed) << options.name << ": " << r.ToString();
  }
}

TEST(KernelRoadTest, TransposedRuntimeWeightsEqualConstantOnes) {
  struct Row {
    const char* kernel;  // empty: the generic one
    std::vector<int> in, out;
    int k, stride;
  };
  for (const Row& row : std::vector<Row>{
           {"", {2, 3, 4, 5}, {2, 6, 8, 6}, 4, 2},
           {"", {1, 4, 3, 13}, {1, 7, 5, 3}, 3, 2},
           {"3x3", {1, 4, 3, 5}, {1, 8, 6, 6}, 3, 2},
           {"4x4", {1, 3, 4, 13}, {1, 6, 8, 5}, 4, 2},
           {"3x3_thin", {2, 3, 4, 6}, {2, 5, 7, 7}, 3, 2}}) {
    const std::vector<KernelRoadOptions> roads =
        *row.kernel == 0 ? TransposedRoads() : ForcedTransposedRoads(row.kernel);
    std::vector<float> weights(row.out[3] * row.k * row.k * row.in[3]);
    for (size_t i = 0; i < weights.size(); ++i) {
      weights[i] = 0.125f * static_cast<float>(static_cast<int>(i * 7 % 17) - 8);
    }
    const std::string constant = TransposedModel(row.in, row.out, row.k,
                                                 row.stride, weights, false);
    const std::string runtime = TransposedModel(row.in, row.out, row.k,
                                                row.stride, weights, true);
    absl::StatusOr<oracle::Tensors> x = oracle::RandomInputs(constant, 11);
    ASSERT_TRUE(x.ok()) << x.status();
    oracle::TensorData w;
    w.name = "w";
    w.shape = {row.out[3], row.k, row.k, row.in[3]};
    w.bytes.assign(reinterpret_cast<const char*>(weights.data()),
                   weights.size() * sizeof(float));
    const oracle::Tensors both = {w, (*x)[0]};
    for (const KernelRoadOptions& options : roads) {
      SCOPED_TRACE(absl::StrCat(row.kernel, " ", options.name));
      KernelRoad road(options);
      const oracle::RowResult fed =
          oracle::CheckModel(road, "run-time weights", runtime, both);
      EXPECT_TRUE(fed.passed) << fed.ToString();
      ASSERT_EQ(road.last_timings().size(), 2u);
      EXPECT_EQ(road.last_timings()[0].node_type,
                "bhwc_tensor_to_conv_weights");
      absl::StatusOr<oracle::Tensors> fed_out = road.Run(runtime, both);
      absl::StatusOr<oracle::Tensors> constant_out = road.Run(constant, *x);
      ASSERT_TRUE(fed_out.ok() && constant_out.ok());
      EXPECT_EQ((*fed_out)[0].bytes, (*constant_out)[0].bytes);
    }
  }
}

TEST(KernelRoadTest, RowsBeyondFloatOnEveryRoad) {
  // ADD_N of three and a one-value PReLU alpha (linked by the road), casts
  // to and from int32, 8-bit quantized ADD and LOGISTIC, and the custom
  // resampler against its CPU kernel (which the re-export road registers).
  // Every third row, each road from another first row: every row on two or
  // three roads here, on every road in the long sweep.
  RegisterReexportRoad();
  int first = 0;
  for (const KernelRoadOptions& options : ElementwiseRoads()) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally =
        RunFamily(road, "elementwise_beyond_float", 3, first);
    first = (first + 1) % 3;
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << absl::StrJoin(tally.refusals, "\n");
    EXPECT_EQ(tally.passed, 15);
  }
}

TEST(KernelRoadTest, AddNOfThreeIsOneAddKernel) {
  absl::StatusOr<std::vector<oracle::Case>> cases =
      oracle::CaseTable("elementwise_beyond_float");
  ASSERT_TRUE(cases.ok()) << cases.status();
  int rows = 0;
  KernelRoad road(KernelRoadOptions{});
  for (const oracle::Case& c : *cases) {
    if (c.op != "ADD_N" && c.name.find("one value") == std::string::npos) {
      continue;
    }
    const oracle::RowResult r = oracle::CheckCase(road, c);
    EXPECT_TRUE(r.passed) << r.ToString();
    ASSERT_EQ(road.last_timings().size(), 1u) << c.name;
    EXPECT_EQ(road.last_timings()[0].node_type,
              c.op == "ADD_N" ? "add" : "prelu");
    ++rows;
  }
  EXPECT_EQ(rows, 10);
}

TEST(KernelRoadTest, BasicLstmCellsMatchTheRuntime) {
  // Concatenation, fully connected gates and the cell: both outputs, C of
  // 4, 6 (gate blocks off the slice boundaries) and 13, batch 1 and 2.
  for (const KernelRoadOptions& road_options :
       {ElementwiseRoads()[0], ElementwiseRoads()[2], ElementwiseRoads()[4]}) {
    SCOPED_TRACE(road_options.name);
    KernelRoadOptions options = road_options;
    options.makers["concat"] = ChannelConcatMaker();
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "lstm");
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << absl::StrJoin(tally.refusals, "\n");
    EXPECT_EQ(tally.passed, 6);
  }
}

// The Winograd road's error over the oracle's bound for the direct
// kernel: the transforms multiply inputs by up to 2.5 per axis and sum 36
// products per transformed value, and the output transform sums 36 more.
// The rows measure under 2.
constexpr double kWinogradAmplification = 4.0;

TEST(KernelRoadTest, WinogradRowsMatchOnFixedAndTiledTransforms) {
  // Every suitable "conv" row (3x3, stride 1, dilation 1: output widths 5
  // and 7 with padding, channels off the slice, 6 slices at batch 2, 10
  // slices) through both transforms, on vendors, precisions and storages
  // spread over them: the tiled ones with Mali's loop form at F32 and
  // Intel's fixed work groups.
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("conv");
  ASSERT_TRUE(cases.ok()) << cases.status();
  const std::vector<KernelRoadOptions> vendors = ConvGenericRoads();
  double worst = 0;
  for (const auto& [transforms, picks] :
       std::vector<std::pair<WinogradTransforms, std::vector<int>>>{
           {WinogradTransforms::kFixed, {0, 2, 3, 9}},
           {WinogradTransforms::kTiled, {4, 6, 7, 1}}}) {
    for (int pick : picks) {
      KernelRoadOptions options = vendors[pick];
      options.makers["convolution_2d"] = WinogradConvolutionMaker(transforms);
      SCOPED_TRACE(absl::StrCat(
          options.name,
          transforms == WinogradTransforms::kFixed ? " fixed" : " tiled"));
      KernelRoad road(options);
      int winograd_rows = 0;
      for (const oracle::Case& c : *cases) {
        if (!absl::StrContains(c.name, " k3 s1 d1 ")) continue;
        const oracle::RowResult r = oracle::CheckCase(road, c);
        ASSERT_TRUE(r.status.ok()) << r.ToString();
        ++winograd_rows;
        ASSERT_EQ(road.last_timings().size(), 3u) << c.name;
        EXPECT_EQ(road.last_timings()[0].node_type, "winograd_3x3_forward");
        EXPECT_EQ(road.last_timings()[1].node_type, "convolution_winograd_3x3");
        const oracle::OutputReport* w = r.worst();
        ASSERT_NE(w, nullptr) << r.ToString();
        EXPECT_TRUE(w->problem.empty()) << r.ToString();
        EXPECT_LE(w->ratio, kWinogradAmplification) << r.ToString();
        worst = std::max(worst, w->ratio);
      }
      EXPECT_EQ(winograd_rows, 7);
    }
  }
  std::printf("Winograd rows: worst error %.2f x the direct bound\n", worst);
}

TEST(KernelRoadTest, WinogradWhereRecommendedOnly) {
  // 64 channels in and out on a 16x16 output: 16 slices each and 16 tiles
  // per batch, so batch 2 is recommended and batch 1 is not. On a GPU: a
  // CPU-type device never takes it.
  for (int batch : {1, 2}) {
    orvanta::model_tools::ModelEditor editor;
    const int x =
        editor.AddTensor("x", tflite::TensorType_FLOAT32, {batch, 16, 16, 64});
    std::vector<float> weights(64 * 3 * 3 * 64);
    for (size_t i = 0; i < weights.size(); ++i) {
      weights[i] = 0.02f * static_cast<float>(static_cast<int>(i * 7 % 13) - 6);
    }
    const int w = editor.AddConstTensor("w", tflite::TensorType_FLOAT32,
                                        {64, 3, 3, 64}, weights);
    const int b = editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {64},
                                        std::vector<float>(64, 0.5f));
    const int y =
        editor.AddTensor("y", tflite::TensorType_FLOAT32, {batch, 16, 16, 64});
    tflite::Conv2DOptionsT o;
    o.padding = tflite::Padding_SAME;
    o.stride_w = o.stride_h = 1;
    o.fused_activation_function = tflite::ActivationFunctionType_RELU;
    tflite::BuiltinOptionsUnion conv_options;
    conv_options.Set(std::move(o));
    editor.AddOperator(tflite::BuiltinOperator_CONV_2D, {x, w, b}, {y},
                       std::move(conv_options));
    editor.SetInputs({x});
    editor.SetOutputs({y});
    const std::string model = editor.Serialize();
    absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 4);
    ASSERT_TRUE(inputs.ok());
    KernelRoadOptions options;
    options.makers["convolution_2d"] = WinogradConvolutionMaker(
        WinogradTransforms::kBest, /*recommended_only=*/true);
    options.device_name = "NVIDIA GeForce";
    KernelRoad road(options);
    const oracle::RowResult r =
        oracle::CheckModel(road, "recommended Winograd", model, *inputs);
    ASSERT_TRUE(r.status.ok()) << r.ToString();
    ASSERT_NE(r.worst(), nullptr);
    EXPECT_LE(r.worst()->ratio, kWinogradAmplification) << r.ToString();
    // The fused ReLU went into the backward transform.
    EXPECT_EQ(road.last_timings().size(), batch == 2 ? 3u : 1u) << batch;
  }
}

TEST(KernelRoadTest, BatchedMatMulWithBothOperandsAtRunTime) {
  // The right operand through the converter (read as HWIO), then the
  // generic convolution with one weights set per destination row.
  int passed = 0;
  for (const KernelRoadOptions& options :
       {ConvGenericRoads()[0], ConvGenericRoads()[2], ConvGenericRoads()[5],
        ConvGenericRoads()[7]}) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "matmul_runtime");
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << tally.Summary();
    ASSERT_FALSE(road.last_timings().empty());
    EXPECT_EQ(road.last_timings()[0].node_type, "bhwc_tensor_to_conv_weights");
    passed += tally.passed;
  }
  EXPECT_EQ(passed, 24);
}

}  // namespace
}  // namespace sorvane::testing
