#include "sorvane/testing/engine_road.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/memory_management.h"
#include "sorvane/pelkar/vulkan_inference_context.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "testing/data_dir.h"
#include "tools/engine_oracle/images.h"
#include "tools/engine_oracle/oracle.h"
#include "tools/model_editor.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// A few rows of every family on the built and the restored road; rows whose
// node types have no kernel are refused, never wrong.
// Packed halves take every 26th row, starting between the others.
TEST(EngineRoadTest, FamilyRowsMatchTheCpu) {
  EngineRoadOptions packed{"engine_vulkan_f16", CalculationsPrecision::F16};
  packed.packed_fp16 = true;
  const struct {
    EngineRoadOptions options;
    int stride, first, least;
  } kRoads[] = {
      {{"engine_vulkan_f32", CalculationsPrecision::F32}, 13, 0, 15},
      {{"engine_vulkan_f16", CalculationsPrecision::F16}, 13, 0, 15},
      {packed, 26, 6, 7},
  };
  for (const auto& r : kRoads) {
    SCOPED_TRACE(
        absl::StrCat(r.options.name, r.options.packed_fp16 ? " packed" : ""));
    EngineRoad road(r.options);
    int passed = 0;
    for (const std::string& family : oracle::Families()) {
      const FamilyTally tally = RunFamily(road, family, r.stride, r.first);
      passed += tally.passed;
      for (const std::string& failure : tally.failures) {
        ADD_FAILURE() << family << ": " << failure;
      }
    }
    EXPECT_GE(passed, r.least);
  }
}

// Small whole models at F32 and explicit and packed F16, each in the single
// allocation (no fallback line): conv + add + relu, a 20-input
// concatenation and a convolution whose weights are a model input.
std::string ConvAddRelu() {
  orvanta::model_tools::ModelEditor e;
  const int x = e.AddTensor("x", tflite::TensorType_FLOAT32, {1, 6, 5, 4});
  const int y = e.AddTensor("y", tflite::TensorType_FLOAT32, {1, 6, 5, 8});
  std::vector<float> weights(8 * 3 * 3 * 4), bias(8);
  for (size_t i = 0; i < weights.size(); ++i) {
    weights[i] = 0.05f * static_cast<float>(static_cast<int>(i % 11) - 5);
  }
  for (int o = 0; o < 8; ++o) bias[o] = 0.1f * (o - 4);
  const int w =
      e.AddConstTensor("w", tflite::TensorType_FLOAT32, {8, 3, 3, 4}, weights);
  const int b = e.AddConstTensor("b", tflite::TensorType_FLOAT32, {8}, bias);
  const int c = e.AddTensor("c", tflite::TensorType_FLOAT32, {1, 6, 5, 8});
  const int sum = e.AddTensor("sum", tflite::TensorType_FLOAT32, {1, 6, 5, 8});
  const int out = e.AddTensor("out", tflite::TensorType_FLOAT32, {1, 6, 5, 8});
  tflite::Conv2DOptionsT conv;
  conv.padding = tflite::Padding_SAME;
  conv.stride_w = conv.stride_h = 1;
  tflite::BuiltinOptionsUnion conv_options;
  conv_options.Set(conv);
  e.AddOperator(tflite::BuiltinOperator_CONV_2D, {x, w, b}, {c},
                std::move(conv_options));
  tflite::BuiltinOptionsUnion add_options;
  add_options.Set(tflite::AddOptionsT());
  e.AddOperator(tflite::BuiltinOperator_ADD, {c, y}, {sum},
                std::move(add_options));
  e.AddOperator(tflite::BuiltinOperator_RELU, {sum}, {out});
  e.SetInputs({x, y});
  e.SetOutputs({out});
  return e.Serialize();
}

std::string TwentyInputConcatenation() {
  orvanta::model_tools::ModelEditor e;
  std::vector<int> inputs;
  for (int i = 0; i < 20; ++i) {
    inputs.push_back(e.AddTensor(absl::StrCat("x", i),
                                 tflite::TensorType_FLOAT32,
                                 {1, 3, 2, 1 + i % 3}));
  }
  const int out = e.AddTensor("out", tflite::TensorType_FLOAT32, {1, 3, 2, 39});
  tflite::ConcatenationOptionsT concat;
  concat.axis = 3;
  tflite::BuiltinOptionsUnion options;
  options.Set(concat);
  e.AddOperator(tflite::BuiltinOperator_CONCATENATION, inputs, {out},
                std::move(options));
  e.SetInputs(inputs);
  e.SetOutputs({out});
  return e.Serialize();
}

TEST(EngineRoadTest, SmallModelsMatchTheCpuOnEveryPrecision) {
  const struct {
    const char* name;
    std::string model;
  } kModels[] = {{"conv + add + relu", ConvAddRelu()},
                 {"20-input concatenation", TwentyInputConcatenation()},
                 {"run-time weights", RuntimeWeightsModel(2, 12, 6)}};
  EngineRoadOptions packed{"engine_vulkan_f16", CalculationsPrecision::F16};
  packed.packed_fp16 = true;
  for (const EngineRoadOptions& options :
       {EngineRoadOptions{"engine_vulkan_f32", CalculationsPrecision::F32},
        EngineRoadOptions{"engine_vulkan_f16", CalculationsPrecision::F16},
        packed}) {
    EngineRoad road(options);
    for (const auto& m : kModels) {
      SCOPED_TRACE(absl::StrCat(m.name, " on ", options.name,
                                options.packed_fp16 ? " packed" : ""));
      absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(m.model, 3);
      ASSERT_TRUE(inputs.ok()) << inputs.status();
      ::testing::internal::CaptureStdout();
      const oracle::WholeModelResult r =
          oracle::CheckWholeModel(road, m.model, *inputs);
      const std::string printed = ::testing::internal::GetCapturedStdout();
      EXPECT_TRUE(r.passed) << r.status << " " << r.metrics;
      EXPECT_TRUE(road.figures().shared_allocation);
      EXPECT_EQ(printed.find("AllocateMemoryForIntermediateTensors failed"),
                std::string::npos);
    }
  }
}

// An LSTM's state is read before anything writes it: the context starts it
// at zeros, not at whatever the new device memory held.
TEST(EngineRoadTest, LstmStateStartsAtZeros) {
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("fusion");
  ASSERT_TRUE(cases.ok()) << cases.status();
  EngineRoad road({"engine_vulkan_f32", CalculationsPrecision::F32});
  int checked = 0;
  for (const oracle::Case& c : *cases) {
    if (!absl::StartsWith(c.name, "LSTM with layer normalization")) continue;
    const oracle::RowResult r = oracle::CheckCase(road, c);
    EXPECT_TRUE(r.passed) << r.ToString();
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// The raw face detector computes a reshape's shape at run time.
TEST(EngineRoadTest, RawFaceDetectorIsRefusedNamingShape) {
  const std::string model = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/face_detector_slim_320x240.tflite"));
  ASSERT_FALSE(model.empty());
  absl::StatusOr<std::string> fixed = oracle::FixedShapes(model);
  ASSERT_TRUE(fixed.ok()) << fixed.status();
  EngineRoad road({"engine_vulkan_f32", CalculationsPrecision::F32});
  const absl::Status status = road.Prepare(*fixed);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented) << status;
  EXPECT_THAT(std::string(status.message()), ::testing::HasSubstr("SHAPE: "));
}

// The single allocation of a whole model: every tensor in it at an aligned
// offset, tensors alive at once apart (graph inputs and outputs alive
// throughout), and the allocation the size the planner gives.
void ExpectSoundPlan(const pelkar::VulkanInferenceContext& context) {
  ASSERT_TRUE(context.use_shared_allocation());
  const int last = static_cast<int>(context.nodes().size());
  std::set<ValueId> io(context.input_ids().begin(), context.input_ids().end());
  io.insert(context.output_ids().begin(), context.output_ids().end());
  std::map<ValueId, Vec2<int>> usages;
  context.GetUsages(
      [&](ValueId id) { return context.intermediate_tensors().count(id) > 0; },
      &usages);
  struct Range {
    ValueId id;
    uint64_t begin, end;
    int first, last;
  };
  std::vector<Range> ranges;
  uint64_t alignment = 1;
  for (const auto& [id, tensor] : context.intermediate_tensors()) {
    const uint64_t a =
        std::max<uint64_t>(tensor.GetMemoryRequirements().alignment, 1);
    alignment = std::lcm(alignment, a);
  }
  std::vector<TensorUsageRecord<uint64_t>> records;
  for (const auto& [id, tensor] : context.intermediate_tensors()) {
    const VkMemoryRequirements req = tensor.GetMemoryRequirements();
    EXPECT_EQ(tensor.memory(), context.shared_memory()) << id;
    EXPECT_EQ(tensor.memory_offset() % std::max<uint64_t>(req.alignment, 1), 0u)
        << id;
    ASSERT_EQ(usages.count(id), 1u) << id;
    Vec2<int> use = usages.at(id);
    if (io.count(id)) use = Vec2<int>(0, last);
    ranges.push_back({id, tensor.memory_offset(),
                      tensor.memory_offset() + req.size, use.x, use.y});
    EXPECT_LE(ranges.back().end, context.shared_memory_size()) << id;
    records.emplace_back((req.size + alignment - 1) / alignment * alignment,
                         use.x, use.y);
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      const Range& a = ranges[i];
      const Range& b = ranges[j];
      const bool bytes_meet = a.begin < b.end && b.begin < a.end;
      const bool lives_meet = a.first <= b.last && b.first <= a.last;
      EXPECT_FALSE(bytes_meet && lives_meet) << a.id << " and " << b.id;
      if (io.count(a.id) || io.count(b.id)) {
        EXPECT_FALSE(bytes_meet) << a.id << " and " << b.id;
      }
    }
  }
  ObjectsAssignment<uint64_t> plan;
  ASSERT_TRUE(
      AssignObjectsToTensors(records, MemoryStrategy::GREEDY_BEST, &plan).ok());
  uint64_t total = 0;
  for (uint64_t size : plan.object_sizes) total += size;
  EXPECT_EQ(context.shared_memory_size(), total);
}

// The segmentation model whole, built and restored.
TEST(EngineRoadTest, RestoredRoadIsBitIdenticalOnDeeplab) {
  const std::string model = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  ASSERT_FALSE(model.empty());
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, orvanta::testdata::DataPath("images/grace_hopper.bmp"), 127.5f,
      127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  EngineRoad built({"engine_vulkan_f32", CalculationsPrecision::F32});
  EngineRoad restored({"engine_vulkan_restored_f32", CalculationsPrecision::F32,
                       TensorStorageType::TEXTURE_2D, true});
  // The whole model matches the CPU...
  const oracle::WholeModelResult r =
      oracle::CheckWholeModel(built, model, *inputs);
  EXPECT_TRUE(r.passed) << r.status << " " << r.metrics;
  // ...and the restored context computes exactly what the built one does.
  absl::StatusOr<oracle::Tensors> a = built.RunPrepared(*inputs);
  ASSERT_TRUE(a.ok()) << a.status();
  absl::StatusOr<oracle::Tensors> b = restored.Run(model, *inputs);
  ASSERT_TRUE(b.ok()) << b.status();
  ASSERT_EQ(a->size(), b->size());
  for (size_t i = 0; i < a->size(); ++i) {
    EXPECT_EQ((*a)[i].bytes, (*b)[i].bytes) << i;
  }
  EXPECT_TRUE(built.figures().shared_allocation);
  ExpectSoundPlan(*built.context());
  EXPECT_GT(restored.figures().serialized_bytes, 0u);
  const auto& x = built.context()->nodes();
  const auto& y = restored.context()->nodes();
  ASSERT_EQ(x.size(), y.size());
  for (size_t i = 0; i < x.size(); ++i) {
    auto& p =
        const_cast<pelkar::VulkanOperation&>(x[i].vulkan_operation).operation();
    auto& q =
        const_cast<pelkar::VulkanOperation&>(y[i].vulkan_operation).operation();
    EXPECT_EQ(p.work_group_size_, q.work_group_size_) << x[i].name;
    EXPECT_EQ(p.work_groups_count_, q.work_groups_count_) << x[i].name;
  }
}

}  // namespace
}  // namespace sorvane::testing
