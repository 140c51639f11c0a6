#include "sorvane/testing/engine_road.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/memory_management.h"
#include "sorvane/pelkar/vulkan_inference_context.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"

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
// concatenation, a fully connected layer whose weights are a model input,
// two LSTM steps on one pair of states, and a convolution whose run-time
// weights an Adreno-faked device converts into 2D textures among buffers.
// A 3x3 stride-1 SAME convolution of an input "x" of `shape` (NHWC, by
// default 1x6x5x4) into `channels` channels (by default 8), with a constant
// bias; its filter is a constant, or with `runtime_filter` a tensor fed at
// run time.
struct Convolution {
  int x, filter, out;
};
Convolution AddConvolution(orvanta::model_tools::ModelEditor& e,
                           bool runtime_filter,
                           const std::vector<int>& shape = {1, 6, 5, 4},
                           int channels = 8) {
  Convolution c;
  const int in = shape[3];
  c.x = e.AddTensor("x", tflite::TensorType_FLOAT32, shape);
  const std::vector<int> filter_shape = {channels, 3, 3, in};
  if (runtime_filter) {
    c.filter = e.AddTensor("w", tflite::TensorType_FLOAT32, filter_shape);
  } else {
    std::vector<float> weights(channels * 3 * 3 * in);
    for (size_t i = 0; i < weights.size(); ++i) {
      weights[i] = 0.05f * static_cast<float>(static_cast<int>(i % 11) - 5);
    }
    c.filter = e.AddConstTensor("w", tflite::TensorType_FLOAT32, filter_shape,
                                weights);
  }
  std::vector<float> bias(channels);
  for (int o = 0; o < channels; ++o) bias[o] = 0.1f * (o - 4);
  const int b =
      e.AddConstTensor("b", tflite::TensorType_FLOAT32, {channels}, bias);
  c.out = e.AddTensor("c", tflite::TensorType_FLOAT32,
                      {shape[0], shape[1], shape[2], channels});
  tflite::Conv2DOptionsT conv;
  conv.padding = tflite::Padding_SAME;
  conv.stride_w = conv.stride_h = 1;
  tflite::BuiltinOptionsUnion options;
  options.Set(conv);
  e.AddOperator(tflite::BuiltinOperator_CONV_2D, {c.x, c.filter, b}, {c.out},
                std::move(options));
  return c;
}

std::string ConvAddRelu() {
  orvanta::model_tools::ModelEditor e;
  const Convolution c = AddConvolution(e, /*runtime_filter=*/false);
  const int y = e.AddTensor("y", tflite::TensorType_FLOAT32, {1, 6, 5, 8});
  const int sum = e.AddTensor("sum", tflite::TensorType_FLOAT32, {1, 6, 5, 8});
  const int out = e.AddTensor("out", tflite::TensorType_FLOAT32, {1, 6, 5, 8});
  tflite::BuiltinOptionsUnion add_options;
  add_options.Set(tflite::AddOptionsT());
  e.AddOperator(tflite::BuiltinOperator_ADD, {c.out, y}, {sum},
                std::move(add_options));
  e.AddOperator(tflite::BuiltinOperator_RELU, {sum}, {out});
  e.SetInputs({c.x, y});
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

// Two LSTM cells (layer normalization, no peephole, no projection) on one
// input and one pair of state tensors: the second step reads the states the
// first wrote, so every state value the import makes for a state tensor
// must be that tensor's one GPU tensor. Both steps' outputs are read.
// Without `shared`, the second step has states of its own (starting at
// zeros): what a context that loses the first step's write computes.
std::string TwoLstmStepsOnOneState(bool shared = true) {
  constexpr int kIn = 3, kCell = 5;
  orvanta::model_tools::ModelEditor e;
  int seed = 0;
  const auto constant = [&](std::vector<int> shape) {
    int count = 1;
    for (int d : shape) count *= d;
    std::vector<float> values(count);
    for (float& v : values) {
      v = 0.08f * static_cast<float>((seed++ * 7) % 13 - 6);
    }
    return e.AddConstTensor(absl::StrCat("c", seed), tflite::TensorType_FLOAT32,
                            std::move(shape), values);
  };
  std::vector<int> inputs(24, -1);
  inputs[0] = e.AddTensor("x", tflite::TensorType_FLOAT32, {1, kIn});
  for (int i : {1, 2, 3, 4}) inputs[i] = constant({kCell, kIn});
  for (int i : {5, 6, 7, 8}) inputs[i] = constant({kCell, kCell});
  for (int i : {12, 13, 14, 15}) inputs[i] = constant({kCell});
  for (int i : {18, 19}) {
    inputs[i] = e.AddTensor(i == 18 ? "output_state" : "cell_state",
                            tflite::TensorType_FLOAT32, {1, kCell});
    e.subgraph().tensors[inputs[i]]->is_variable = true;
  }
  for (int i : {20, 21, 22, 23}) inputs[i] = constant({kCell});
  std::vector<int> outputs;
  for (int step = 0; step < 2; ++step) {
    if (step == 1 && !shared) {
      for (int i : {18, 19}) {
        inputs[i] = e.AddTensor(absl::StrCat("state", i),
                                tflite::TensorType_FLOAT32, {1, kCell});
        e.subgraph().tensors[inputs[i]]->is_variable = true;
      }
    }
    outputs.push_back(e.AddTensor(absl::StrCat("h", step),
                                  tflite::TensorType_FLOAT32, {1, kCell}));
    tflite::LSTMOptionsT lstm;
    lstm.fused_activation_function = tflite::ActivationFunctionType_TANH;
    lstm.kernel_type = tflite::LSTMKernelType_FULL;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(lstm));
    e.AddOperator(tflite::BuiltinOperator_LSTM, inputs, {outputs.back()},
                  std::move(options));
  }
  e.SetInputs({inputs[0]});
  e.SetOutputs(outputs);
  return e.Serialize();
}

// A convolution whose filter is a model input.
std::string RuntimeWeightsConvolution() {
  orvanta::model_tools::ModelEditor e;
  const Convolution c = AddConvolution(e, /*runtime_filter=*/true);
  e.SetInputs({c.x, c.filter});
  e.SetOutputs({c.out});
  return e.Serialize();
}

// The engine road, each run replaying its recording `runs` times.
class ReplayingRoad : public oracle::Road {
 public:
  ReplayingRoad(EngineRoad* road, int runs) : road_(road), runs_(runs) {}
  std::string name() const override { return road_->name(); }
  oracle::Precision precision() const override { return road_->precision(); }
  absl::StatusOr<oracle::Tensors> Run(absl::string_view model,
                                      const oracle::Tensors& inputs) override {
    RETURN_IF_ERROR(road_->Prepare(model));
    return road_->RunPrepared(inputs, runs_);
  }

 private:
  EngineRoad* road_;
  int runs_;
};

TEST(EngineRoadTest, SmallModelsMatchTheCpuOnEveryPrecision) {
  using S = TensorStorageType;
  const struct {
    const char* name;
    std::string model;
    S storage;
    const char* device;  // faked vendor, or "" for the device's own
    int runs;
    // What the model is there for: state ids sharing a reference resolve to
    // one tensor; an intermediate is a 2D texture among buffers.
    bool shared_states = false;
    bool texture_intermediate = false;
  } kModels[] = {
      {"conv + add + relu", ConvAddRelu(), S::TEXTURE_2D, "", 1},
      {"20-input concatenation", TwentyInputConcatenation(), S::TEXTURE_2D, "",
       1},
      {"run-time weights", RuntimeWeightsModel(2, 12, 6), S::TEXTURE_2D, "", 1},
      {"two LSTM steps on one state", TwoLstmStepsOnOneState(), S::TEXTURE_2D,
       "", 1, true},
      {"run-time weights as 2D textures, replayed twice",
       RuntimeWeightsConvolution(), S::BUFFER, "Adreno (TM) 640", 2, false,
       true},
  };
  EngineRoadOptions packed{"engine_vulkan_f16", CalculationsPrecision::F16};
  packed.packed_fp16 = true;
  for (const EngineRoadOptions& precision :
       {EngineRoadOptions{"engine_vulkan_f32", CalculationsPrecision::F32},
        EngineRoadOptions{"engine_vulkan_f16", CalculationsPrecision::F16},
        packed}) {
    for (const auto& m : kModels) {
      SCOPED_TRACE(absl::StrCat(m.name, " on ", precision.name,
                                precision.packed_fp16 ? " packed" : ""));
      EngineRoadOptions options = precision;
      options.storage = m.storage;
      options.device_name = m.device;
      EngineRoad engine(options);
      ReplayingRoad road(&engine, m.runs);
      absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(m.model, 3);
      ASSERT_TRUE(inputs.ok()) << inputs.status();
      ::testing::internal::CaptureStdout();
      const oracle::WholeModelResult r =
          oracle::CheckWholeModel(road, m.model, *inputs);
      const std::string printed = ::testing::internal::GetCapturedStdout();
      EXPECT_TRUE(r.passed) << r.status << " " << r.metrics;
      std::printf("%s on %s%s: %s\n", m.name, precision.name.c_str(),
                  precision.packed_fp16 ? " packed" : "", r.metrics.c_str());
      EXPECT_TRUE(engine.figures().shared_allocation);
      EXPECT_EQ(printed.find("AllocateMemoryForIntermediateTensors failed"),
                std::string::npos);
      if (engine.context() == nullptr) continue;
      pelkar::VulkanInferenceContext& context = *engine.context();
      if (m.texture_intermediate) {
        int textures = 0;
        for (const auto& [id, tensor] : context.intermediate_tensors()) {
          textures += tensor.GetDescriptor().GetStorageType() == S::TEXTURE_2D;
        }
        EXPECT_GT(textures, 0);
      }
      if (m.shared_states) {
        std::map<ValueId, std::set<pelkar::VulkanSpatialTensor*>> tensors;
        std::map<ValueId, int> ids;
        for (const auto& [id, ref] : context.variable_ids_and_refs()) {
          absl::StatusOr<pelkar::VulkanSpatialTensor*> t =
              context.GetTensor(id);
          ASSERT_TRUE(t.ok()) << t.status();
          tensors[ref].insert(*t);
          ++ids[ref];
        }
        ASSERT_EQ(ids.size(), 2u);
        for (const auto& [ref, count] : ids) {
          EXPECT_GE(count, 2) << ref;
          EXPECT_EQ(tensors[ref].size(), 1u) << ref;
        }
      }
    }
  }
}

// A CPU road standing in for a faulty half-precision engine: the reference
// run of `model` (the one asked for unless given), spoiled by the planted
// fault `fault` if given, judged by the F16 bound.
class FaultyHalfRoad : public oracle::Road {
 public:
  FaultyHalfRoad(const char* fault, std::string model)
      : model_(std::move(model)) {
    oracle::RegisterFaultRoads();
    if (fault[0] != '\0') {
      absl::StatusOr<std::unique_ptr<oracle::Road>> road =
          oracle::CreateRoad(fault);
      if (road.ok()) inner_ = std::move(*road);
    }
    if (inner_ == nullptr) inner_ = oracle::MakeReferenceRoad();
  }
  std::string name() const override { return "faulty_f16"; }
  oracle::Precision precision() const override {
    return oracle::Precision::kF16;
  }
  absl::StatusOr<oracle::Tensors> Run(absl::string_view model,
                                      const oracle::Tensors& inputs) override {
    return inner_->Run(model_.empty() ? model : model_, inputs);
  }

 private:
  std::string model_;
  std::unique_ptr<oracle::Road> inner_;
};

// The whole-model F16 bound is loose enough for the engine's rounding and
// still fails the faults those models are there to find.
TEST(EngineRoadTest, HalfPrecisionWholeModelBoundCatchesFaults) {
  const struct {
    const char* name;
    std::string model;
    const char* fault;     // planted fault road, or "" for the reference
    std::string computed;  // the model the faulty road runs, if another
  } kFaults[] = {
      {"second LSTM step on states of its own", TwoLstmStepsOnOneState(), "",
       TwoLstmStepsOnOneState(/*shared=*/false)},
      {"LSTM with garbage in padding lanes", TwoLstmStepsOnOneState(),
       "padding_lane_fault", ""},
      {"conv + add + relu reading past the right border", ConvAddRelu(),
       "right_border_fault", ""},
      {"run-time weights reading past the right border",
       RuntimeWeightsConvolution(), "right_border_fault", ""},
      {"20-input concatenation with garbage in padding lanes",
       TwentyInputConcatenation(), "padding_lane_fault", ""},
      // A deep model, whose bound is the probable one of long chains.
      {"face detector with garbage in padding lanes",
       orvanta::testdata::ReadFileOrEmpty(orvanta::testdata::DataPath(
           "models/face_detector_slim_320x240.tflite")),
       "padding_lane_fault", ""},
  };
  for (const auto& f : kFaults) {
    SCOPED_TRACE(f.name);
    absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(f.model, 3);
    ASSERT_TRUE(inputs.ok()) << inputs.status();
    FaultyHalfRoad road(f.fault, f.computed);
    const oracle::WholeModelResult r =
        oracle::CheckWholeModel(road, f.model, *inputs);
    EXPECT_TRUE(r.status.ok()) << r.status;
    EXPECT_FALSE(r.passed) << r.metrics;
    std::printf("%s: %s\n", f.name, r.metrics.c_str());
  }
}

// An LSTM's state is read before anything writes it: the context starts it
// at zeros, not at whatever the new device memory held.
// The rows of `family` whose names start with `prefix`, each expected to
// pass on `road`; how many there are.
int CheckRowsStartingWith(oracle::Road& road, const std::string& family,
                          const std::string& prefix) {
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable(family);
  EXPECT_TRUE(cases.ok()) << cases.status();
  if (!cases.ok()) return 0;
  int checked = 0;
  for (const oracle::Case& c : *cases) {
    if (!absl::StartsWith(c.name, prefix)) continue;
    const oracle::RowResult r = oracle::CheckCase(road, c);
    EXPECT_TRUE(r.passed) << r.ToString();
    ++checked;
  }
  return checked;
}

TEST(EngineRoadTest, LstmStateStartsAtZeros) {
  EngineRoad road({"engine_vulkan_f32", CalculationsPrecision::F32});
  EXPECT_GT(
      CheckRowsStartingWith(road, "fusion", "LSTM with layer normalization"),
      0);
}

// A zero PAD folded into the convolution after it: padding at the end makes
// the output larger than the source. In buffers a read past the source's
// last column or row lands in the next row or slice; in textures it may read
// zeros and hide the fault.
TEST(EngineRoadTest, PaddingFoldedIntoConvolutionsMatchesTheCpu) {
  for (const TensorStorageType storage :
       {TensorStorageType::BUFFER, TensorStorageType::TEXTURE_2D}) {
    EngineRoadOptions options{"engine_vulkan_f32", CalculationsPrecision::F32};
    options.storage = storage;
    SCOPED_TRACE(storage == TensorStorageType::BUFFER ? "buffers" : "textures");
    EngineRoad road(options);
    EXPECT_EQ(CheckRowsStartingWith(road, "conv", "PAD "), 12);
  }
}

// A 3x3 convolution over a 2560x1440 frame: the CPU-device kernel would put
// its 3,686,400 positions on one grid axis, six to a work item and eight
// items to a group: 76,800 groups, past the 65,535 a device may launch along
// an axis. The selection takes the next kernel, whose grid fits. Two
// channels in and out keep the CPU's runs short (one would make it a
// depthwise convolution).
TEST(EngineRoadTest, ConvolutionPastTheDevicesGridLimitsTakesAKernelThatFits) {
  orvanta::model_tools::ModelEditor e;
  const Convolution c = AddConvolution(e, /*runtime_filter=*/false,
                                       {1, 1440, 2560, 2}, /*channels=*/2);
  e.SetInputs({c.x});
  e.SetOutputs({c.out});
  const std::string model = e.Serialize();
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 3);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  EngineRoad road({"engine_vulkan_f32", CalculationsPrecision::F32});
  const oracle::RowResult r =
      oracle::CheckModel(road, "convolution over 2560x1440", model, *inputs);
  EXPECT_TRUE(r.passed) << r.ToString();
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
    const GPUOperation& p = x[i].vulkan_operation.operation();
    const GPUOperation& q = y[i].vulkan_operation.operation();
    EXPECT_EQ(p.work_group_size_, q.work_group_size_) << x[i].name;
    EXPECT_EQ(p.work_groups_count_, q.work_groups_count_) << x[i].name;
  }
  // A time for every node from a recording with timestamps between the
  // dispatches, which leaves the outputs as they were.
  absl::StatusOr<std::vector<double>> ms = built.ProfileNodes(2);
  ASSERT_TRUE(ms.ok()) << ms.status();
  ASSERT_EQ(ms->size(), x.size());
  EXPECT_TRUE(std::all_of(ms->begin(), ms->end(),
                          [](double t) { return t >= 0.0; }));
  EXPECT_GT(std::accumulate(ms->begin(), ms->end(), 0.0), 0.0);
  absl::StatusOr<oracle::Tensors> c = built.RunPrepared(*inputs);
  ASSERT_TRUE(c.ok()) << c.status();
  for (size_t i = 0; i < a->size(); ++i) {
    EXPECT_EQ((*a)[i].bytes, (*c)[i].bytes) << i;
  }
}

}  // namespace
}  // namespace sorvane::testing
