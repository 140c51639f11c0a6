// The window kernels and the add-then-reduce pattern against the runtime's
// CPU kernels through the oracle, on the kernel roads and faked vendors.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gtest/gtest.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tasks/pooling.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;

// Every road from WindowRoads runs four families, and each family's tally is checked on its own.
TEST(WindowKernelRoadTest, WindowFamiliesOnEveryRoad) {
  // Each road from another first row: between them every row runs.
  int first = 0;
  for (const KernelRoadOptions& options : WindowRoads()) {
    KernelRoad road(options);
    for (const char* family : {"pool", "resize", "softmax", "mean"}) {
      SCOPED_TRACE(absl::StrCat(options.name, ": ", family));
      // first % 7 moves the starting row along the roads: the first road starts at 0, the second
      // at 1, and the eighth wraps back to 0. All four families on one road share the same start.
      const FamilyTally tally = RunFamily(road, family, 7, first % 7);
      EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
      // Only the reshape after a MEAN without keep_dims may lack a kernel:
      // every other row passes.
      for (const std::string& refusal : tally.refusals) {
        // All three conditions must hold for every refusal, and any other refusal fails with its
        // own text.
        EXPECT_TRUE(absl::StrContains(refusal, "FAIL MEAN ") &&
                    !absl::StrContains(refusal, "keep_dims") &&
                    absl::StrContains(refusal, "'reshape'"))
            << refusal;
      }
      // At least one pass is required, so a family in which nothing ran cannot pass on empty
      // failure and refusal lists.
      EXPECT_GT(tally.passed, 0) << tally.Summary();
    }
    // first advances once per road, not once per family.
    ++first;
  }
}

// x * 1000 - 20000, max-pooled 2x2 stride 2: every window lies far below
// -10000.
std::string FarBelowPoolModel() {
  ModelEditor editor;
  // x is NHWC {1, 6, 4, 5}. MUL by scale and ADD of shift apply the mapping the comment above
  // gives, through two intermediate tensors.
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, 6, 4, 5});
  const int scale = editor.AddConstTensor("scale", tflite::TensorType_FLOAT32,
                                          {1}, std::vector<float>{1000.0f});
  const int shift = editor.AddConstTensor("shift", tflite::TensorType_FLOAT32,
                                          {1}, std::vector<float>{-20000.0f});
  const int scaled =
      editor.AddTensor("scaled", tflite::TensorType_FLOAT32, {1, 6, 4, 5});
  const int shifted =
      editor.AddTensor("shifted", tflite::TensorType_FLOAT32, {1, 6, 4, 5});
  // VALID 2x2 windows with stride 2 give (6 - 2) / 2 + 1 = 3 rows and (4 - 2) / 2 + 1 = 2 columns,
  // so y is {1, 3, 2, 5}.
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, {1, 3, 2, 5});
  editor.AddOperator(tflite::BuiltinOperator_MUL, {x, scale}, {scaled});
  editor.AddOperator(tflite::BuiltinOperator_ADD, {scaled, shift}, {shifted});
  tflite::Pool2DOptionsT o;
  o.padding = tflite::Padding_VALID;
  o.stride_w = o.stride_h = 2;
  o.filter_width = o.filter_height = 2;
  tflite::BuiltinOptionsUnion options;
  // The pooling options travel to the operator as a builtin options union.
  options.Set(std::move(o));
  editor.AddOperator(tflite::BuiltinOperator_MAX_POOL_2D, {shifted}, {y},
                     std::move(options));
  editor.SetInputs({x});
  editor.SetOutputs({y});
  return editor.Serialize();
}

TEST(WindowKernelRoadTest, MaxPoolingBelowMinusTenThousandAndItsPlantedFault) {
  const std::string model = FarBelowPoolModel();
  // Seed 11 fixes the inputs, and the same inputs are reused for the faulty road below, so only
  // the kernel differs.
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 11);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  KernelRoadOptions options;
  KernelRoad road(options);
  oracle::RowResult r = oracle::CheckModel(road, "far below", model, *inputs);
  EXPECT_TRUE(r.passed) << r.ToString();

  // The same kernel starting its maximum at -10000 caps every window.
  options.makers["pooling_2d"] =
      [](const KernelRequest& request) -> absl::StatusOr<MadeKernel> {
    const auto* attr =
        request.node->operation.TryGetAttributes<Pooling2DAttributes>();
    absl::StatusOr<GPUOperation> op =
        CreatePooling(request.definition, *request.gpu_info, *attr);
    if (!op.ok()) return op.status();
    // Replaces the literal the generated pooling code starts its maximum with by -10000.0f. Every
    // window's values lie below that, so every output becomes -10000 and differs from the CPU
    // result.
    op->code_ = absl::StrReplaceAll(op->code_,
                                    {{"-3.402823466e+38f", "-10000.0f"}});
    return MadeKernel{std::make_unique<GPUOperation>(std::move(*op)), {}};
  };
  KernelRoad faulty(options);
  r = oracle::CheckModel(faulty, "far below, -10000 start", model, *inputs);
  // The oracle must catch the planted fault, which shows that the far-below check above has teeth.
  EXPECT_FALSE(r.passed) << r.ToString();
}

TEST(WindowKernelRoadTest, PoolingIndicesAndUnpoolingThroughTheCustomKernels) {
  RegisterReexportRoad();  // the CPU kernels of both custom operators
  // Each road from another first row: between them every row runs.
  int first = 0;
  for (const KernelRoadOptions& options : WindowRoads()) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    // Three starting rows cycle across the roads, the same way the window families cycle through
    // seven.
    const FamilyTally tally = RunFamily(road, "pool_indices", 3, first % 3);
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    // Unlike the window families, no refusal is tolerated here, and each road must pass exactly 7
    // rows.
    EXPECT_EQ(tally.refused, 0) << absl::StrJoin(tally.refusals, "\n");
    EXPECT_EQ(tally.passed, 7);
    ++first;
  }

  // Unpooling by the appended padding shifts every row of the SAME
  // unpooling of an odd height, whose padding is all appended.
  absl::StatusOr<std::vector<oracle::Case>> cases =
      oracle::CaseTable("pool_indices");
  ASSERT_TRUE(cases.ok()) << cases.status();
  KernelRoadOptions options;
  options.makers["max_unpooling"] =
      [](const KernelRequest& request) -> absl::StatusOr<MadeKernel> {
    MaxUnpooling2DAttributes attr =
        *request.node->operation.TryGetAttributes<MaxUnpooling2DAttributes>();
    // Copying the appended padding into the prepended side shifts the unpooled rows whenever the
    // two sides differ.
    attr.padding.prepended = attr.padding.appended;
    absl::StatusOr<GPUOperation> op =
        CreateMaxUnpooling(*request.gpu_info, request.definition, attr);
    if (!op.ok()) return op.status();
    return MadeKernel{std::make_unique<GPUOperation>(std::move(*op)), {}};
  };
  KernelRoad faulty(options);
  int asymmetric = 0;
  // Only SAME MaxUnpooling2D cases that are not required to refuse are run through the faulty
  // road, and each must fail.
  for (const oracle::Case& c : *cases) {
    if (!absl::StrContains(c.name, "MaxUnpooling2D") ||
        !absl::StrContains(c.name, "SAME") || c.must_refuse) {
      continue;
    }
    EXPECT_FALSE(oracle::CheckCase(faulty, c).passed) << c.name;
    ++asymmetric;
  }
  // The count guards against the case table silently losing those cases, which would make the loop
  // pass vacuously.
  EXPECT_EQ(asymmetric, 5);
}

// in0 + in1, then `reduce` over height and width (keep_dims); with
// `second_consumer` the sum is also a model output through ABS.
std::string AddThenReduceModel(tflite::BuiltinOperator reduce,
                               bool second_consumer) {
  ModelEditor editor;
  // Axes 1 and 2 are height and width of the NHWC shape {1, 5, 7, 6}, and keep_dims leaves y as
  // {1, 1, 1, 6}.
  const std::vector<int> shape = {1, 5, 7, 6};
  const int a = editor.AddTensor("a", tflite::TensorType_FLOAT32, shape);
  const int b = editor.AddTensor("b", tflite::TensorType_FLOAT32, shape);
  const int sum = editor.AddTensor("sum", tflite::TensorType_FLOAT32, shape);
  const int axes = editor.AddConstTensor("axes", tflite::TensorType_INT32, {2},
                                         std::vector<int32_t>{1, 2});
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, {1, 1, 1, 6});
  editor.AddOperator(tflite::BuiltinOperator_ADD, {a, b}, {sum});
  tflite::ReducerOptionsT o;
  o.keep_dims = true;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  editor.AddOperator(reduce, {sum, axes}, {y}, std::move(options));
  std::vector<int> outputs = {y};
  // ABS gives sum a second reader whose result is also a model output.
  if (second_consumer) {
    const int z = editor.AddTensor("z", tflite::TensorType_FLOAT32, shape);
    editor.AddOperator(tflite::BuiltinOperator_ABS, {sum}, {z});
    outputs.push_back(z);
  }
  editor.SetInputs({a, b});
  editor.SetOutputs(outputs);
  return editor.Serialize();
}

TEST(WindowKernelRoadTest, AddThenReduceFusesThroughThePatternPass) {
  for (const auto& [op, name] :
       {std::pair{tflite::BuiltinOperator_MEAN, "MEAN"},
        std::pair{tflite::BuiltinOperator_SUM, "SUM"},
        std::pair{tflite::BuiltinOperator_REDUCE_MAX, "REDUCE_MAX"}}) {
    // Three reducers times two variants make six runs.
    for (bool second_consumer : {false, true}) {
      SCOPED_TRACE(absl::StrCat(name, second_consumer ? ", add read twice" : ""));
      const std::string model = AddThenReduceModel(op, second_consumer);
      absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 7);
      ASSERT_TRUE(inputs.ok()) << inputs.status();
      // A fresh road for each run, so that last_timings lists only this model's kernels.
      KernelRoad road(KernelRoadOptions{});
      const oracle::RowResult r = oracle::CheckModel(road, name, model, *inputs);
      EXPECT_TRUE(r.passed) << r.ToString();
      std::vector<std::string> kernels;
      for (const KernelTiming& t : road.last_timings()) {
        kernels.push_back(t.node_type);
      }
      if (second_consumer) {
        // Declined: the add runs as its own kernel.
        EXPECT_EQ(kernels.size(), 3u);
        EXPECT_EQ(kernels[0], "add");
      } else {
        // Without a second reader the add and the reduce must run as a single kernel of this type.
        EXPECT_EQ(kernels, std::vector<std::string>{"ReduceNodes_0_1"});
      }
    }
  }
}

}  // namespace
}  // namespace sorvane::testing
