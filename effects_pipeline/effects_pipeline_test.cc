// The pipeline through its C interface, with what only a test can reach: the
// graph runtime's resource provider, to make a calculator of the running
// graph fail, and the running effect's controls.

#include "effects_pipeline/effects_pipeline.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "effect/effect.h"
#include "effects_pipeline/effects/combined_gpu_effect.h"
#include "effects_pipeline/effects_pipeline_c.h"
#include "effects_pipeline/testing/default_config.h"
#include "effects_pipeline/testing/effects_host.h"
#include "effects_pipeline/testing/host_recorder.h"
#include "effects_pipeline/utils/resource_loader.h"
#include "framework/resource_util.h"
#include "framework/tool/subgraph_expansion.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "relighting/stand_in_models.h"

namespace quelvin {

class EffectsPipelineTestPeer {
 public:
  static std::shared_ptr<ombrix::effect::Effect> RunningEffect(void* handle) {
    return static_cast<EffectsPipeline*>(handle)->RunningEffect();
  }
  static EffectsConfig RecordedConfig(void* handle) {
    return static_cast<EffectsPipeline*>(handle)->RecordedConfig();
  }
};

namespace {

using ::quelvin::testing::Observer;
using ::quelvin::testing::RecordCompletion;
using ::quelvin::testing::Recorder;
using ::quelvin::testing::RecordLog;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr char kExpanding[] = "Expanding effect template.";

// While set, reading the default background fails, as a broken resource
// would, inside the graph's image asset calculator.
std::atomic<bool> fail_background{false};

absl::Status FailingBackgroundProvider(const std::string& path,
                                       std::string* output) {
  if (fail_background.load() && absl::EndsWith(path, "/bg.png")) {
    return absl::DataLossError("injected failure reading " + path);
  }
  return LoadResourceData(path, output);
}

// The normals stand-in with one more operator at its end, a custom one that
// no inference engine has: its shapes pass every check before the graph
// runs, and its inference node fails Open.
const std::string& RefusedNormalsModel() {
  static const std::string* const bytes = [] {
    using ::orvanta::model_tools::ModelEditor;
    ModelEditor editor = orvanta::model_tools::MakeNormalsStandIn(
        orvanta::model_tools::StandInOutput::kConstant);
    const int normals = editor.subgraph().outputs.at(0);
    const int refused =
        editor.AddTensor("refused", tflite::TensorType_FLOAT32,
                         editor.subgraph().tensors[normals]->shape);
    editor.AddCustomOperator("NoEngineRunsThis", {normals}, {refused});
    editor.SetOutputs({refused});
    return new std::string(editor.Serialize());
  }();
  return *bytes;
}

// While set, the embedded normals model reads as RefusedNormalsModel.
std::atomic<bool> refuse_normals{false};

absl::Status RefusedNormalsProvider(const std::string& path,
                                    std::string* output) {
  if (refuse_normals.load() && absl::EndsWith(path, "/normals.obf")) {
    *output = RefusedNormalsModel();
    return absl::OkStatus();
  }
  return LoadResourceData(path, output);
}

class EffectsPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    ASSERT_TRUE(host_.MakeCurrent());
    testing::RgbaImage image;
    image.width = kWidth;
    image.height = kHeight;
    image.pixels.assign(static_cast<size_t>(kWidth) * kHeight * 4, 128);
    texture_ = testing::MakeTexture(image);
    ASSERT_NE(texture_, 0u);
    Recorder::Get().ClearLines();
    pipeline_ = quelvin_ml_effects_CreateEffectsPipeline(host_.context(), "");
    ASSERT_NE(pipeline_, nullptr);
    quelvin_ml_effects_SetLogObserver(pipeline_, RecordLog);
  }
  void TearDown() override {
    quelvin_ml_effects_DeleteEffectsPipeline(pipeline_);
    glDeleteTextures(1, &texture_);
    // The pipeline's own provider again.
    orvanta::SetCustomGlobalResourceProvider(LoadResourceData);
    fail_background = false;
    refuse_normals = false;
  }

  bool SetEffect(const EffectsConfig& config) {
    return testing::SetEffectAndWait(pipeline_, config);
  }
  bool ProcessFrame(int64_t timestamp) {
    return quelvin_ml_effects_ProcessFrame(pipeline_, timestamp, texture_,
                                           kWidth, kHeight);
  }

  testing::EglHost host_;
  GLuint texture_ = 0;
  void* pipeline_ = nullptr;
};

// A calculator error is not forever: frames are refused (a failure is never
// reported as success) until the host's next set-effect request, even with
// the same configuration, builds a new graph.
TEST_F(EffectsPipelineTest, FailedGraphRecoversAtTheNextSetEffect) {
  Recorder& recorder = Recorder::Get();
  Observer observer;
  ASSERT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, &observer,
                                                          Observer::OnFrame));
  orvanta::SetCustomGlobalResourceProvider(FailingBackgroundProvider);
  fail_background = true;
  EffectsConfig config = DefaultEffectsConfig();
  config.replace_enabled = true;
  // The GL road's graphs render their first frame at once; lavapipe
  // compiles the engine's kernels at each graph's first frame, minutes in a
  // sanitizer build.
  config.segmentation_gpu_api = kOpenGL;
  ASSERT_TRUE(SetEffect(config));
  ASSERT_EQ(recorder.CountLines(kExpanding), 1);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ProcessFrame(33333));  // fails inside the graph
  EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  int64_t timestamp = 33333;
  for (int i = 0; i < 20; ++i) {
    timestamp += 33333;
    EXPECT_FALSE(ProcessFrame(timestamp));
  }
  EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::vector<std::string> failures;
  for (const std::string& line : recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR)) {
    if (absl::StartsWith(line, "STATUS WAS NOT OK: ")) failures.push_back(line);
  }
  ASSERT_FALSE(failures.empty());
  EXPECT_THAT(failures[0], HasSubstr("injected failure reading"));
  EXPECT_LE(failures.size(), 1 + static_cast<size_t>(seconds));
  EXPECT_EQ(observer.count(), 0u);

  fail_background = false;
  EXPECT_TRUE(SetEffect(config));
  EXPECT_EQ(recorder.CountLines(kExpanding), 2);  // a new graph
  timestamp += 33333;
  ASSERT_TRUE(ProcessFrame(timestamp));
  ASSERT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  ASSERT_TRUE(observer.WaitFrames(1));
  EXPECT_EQ(observer.frames[0].timestamp, timestamp);
}

// The controls of the running effect, read as the graph reads them.
std::tuple<int32_t, int32_t, float> ControlValues(
    const ombrix::effect::Effect& effect) {
  absl::ReaderMutexLock lock(&effect.controls_mutex());
  const auto& controls = effect.GetControls();
  return {std::get<0>(*controls.at("enable_blur_control")).GetCurrentValue(),
          std::get<0>(*controls.at("enable_replace_control")).GetCurrentValue(),
          std::get<1>(*controls.at("light_intensity_control"))
              .GetCurrentValue()};
}

struct Requests {
  std::mutex mu;
  std::set<std::tuple<int32_t, int32_t, float>> sent;
  void* pipeline = nullptr;
  std::vector<std::string> mixed;
  int completions = 0;
};
Requests* requests = nullptr;

// Two host threads alternate "blur only" and "replace only", each request
// with a light intensity of its own: the running effect's controls are one
// whole request whenever the graph reads them (after every completion, and
// all along), and the configuration the pipeline records is the one the
// graph holds.
TEST_F(EffectsPipelineTest, ConcurrentSetEffectsApplyWholeRequests) {
  EffectsConfig first = DefaultEffectsConfig();
  first.blur_enabled = true;
  ASSERT_TRUE(SetEffect(first));
  Requests sent;
  sent.pipeline = pipeline_;
  sent.sent.insert({1, 0, first.light_intensity});
  requests = &sent;
  constexpr int kPerThread = 100;
  const std::shared_ptr<ombrix::effect::Effect> running =
      EffectsPipelineTestPeer::RunningEffect(pipeline_);
  std::atomic<bool> done{false};
  std::vector<std::string> mixed_meanwhile;
  std::thread reader([&] {
    while (!done.load()) {
      const auto values = ControlValues(*running);
      std::lock_guard<std::mutex> lock(sent.mu);
      if (!sent.sent.count(values)) {
        mixed_meanwhile.push_back(std::to_string(std::get<0>(values)) + "," +
                                  std::to_string(std::get<1>(values)));
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        EffectsConfig config = DefaultEffectsConfig();
        const bool blur = (i + t) % 2 == 0;
        config.blur_enabled = blur;
        config.replace_enabled = !blur;
        config.light_intensity = 1.0f + 0.01f * (t * kPerThread + i);
        {
          std::lock_guard<std::mutex> lock(requests->mu);
          requests->sent.insert(
              {blur ? 1 : 0, blur ? 0 : 1, config.light_intensity});
        }
        quelvin_ml_effects_SetEffect(requests->pipeline, &config,
                                     [](bool success) {
          EXPECT_TRUE(success);
          const auto values = ControlValues(
              *EffectsPipelineTestPeer::RunningEffect(requests->pipeline));
          std::lock_guard<std::mutex> lock(requests->mu);
          ++requests->completions;
          if (!requests->sent.count(values)) {
            requests->mixed.push_back(
                std::to_string(std::get<0>(values)) + "," +
                std::to_string(std::get<1>(values)) + "," +
                std::to_string(std::get<2>(values)));
          }
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done = true;
  reader.join();
  const EffectsConfig recorded =
      EffectsPipelineTestPeer::RecordedConfig(pipeline_);
  EXPECT_EQ(ControlValues(*running),
            std::make_tuple(recorded.blur_enabled ? 1 : 0,
                            recorded.replace_enabled ? 1 : 0,
                            recorded.light_intensity));
  // Completions come in order on the load queue: one more request flushes.
  ASSERT_TRUE(SetEffect(first));
  EXPECT_EQ(EffectsPipelineTestPeer::RunningEffect(pipeline_), running);
  std::lock_guard<std::mutex> lock(sent.mu);
  EXPECT_EQ(sent.completions, 2 * kPerThread);
  EXPECT_THAT(sent.mixed, ::testing::IsEmpty());
  EXPECT_THAT(mixed_meanwhile, ::testing::IsEmpty());
  requests = nullptr;
  EXPECT_THAT(Recorder::Get().Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
              ::testing::IsEmpty());
}

// A GPU inference node that fails Open fails the effect's load: the
// set-effect completion is false after an error line with the node's
// status. Frames are never failed for it: with no effect loaded they pass
// through.
TEST_F(EffectsPipelineTest, InferenceNodeFailingOpenFailsTheLoad) {
  Recorder& recorder = Recorder::Get();
  Observer observer;
  ASSERT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, &observer,
                                                          Observer::OnFrame));
  orvanta::SetCustomGlobalResourceProvider(RefusedNormalsProvider);
  refuse_normals = true;
  EffectsConfig config = DefaultEffectsConfig();
  config.relight_enabled = true;
  config.segmentation_gpu_api = kOpenGL;
  EXPECT_FALSE(SetEffect(config));
  refuse_normals = false;
  EXPECT_THAT(
      recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
      Contains(::testing::AllOf(
          ::testing::StartsWith("CalculatorGraph::Run() failed"),
          HasSubstr("Calculator::Open() for node"),
          HasSubstr("InferenceCalculator"),
          HasSubstr("not supported by GPU delegate:\nNoEngineRunsThis"))));

  recorder.ClearLines();
  ASSERT_TRUE(ProcessFrame(33333));
  ASSERT_TRUE(ProcessFrame(66666));
  EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  EXPECT_TRUE(observer.WaitFrames(2));
  EXPECT_THAT(recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
              ::testing::IsEmpty());
}

// The calculators of the running effect's graph, subgraphs expanded.
std::vector<std::string> RunningCalculators(void* pipeline) {
  kavemi::CalculatorGraphConfig config =
      EffectsPipelineTestPeer::RunningEffect(pipeline)->GetGraphConfig();
  EXPECT_TRUE(orvanta::tool::ExpandSubgraphs(&config).ok());
  std::vector<std::string> calculators;
  for (const auto& node : config.node()) {
    calculators.push_back(node.calculator());
  }
  return calculators;
}

// The CPU time of the whole process, every thread's, so far.
double ProcessCpuSeconds() {
  timespec cpu;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) + cpu.tv_nsec * 1e-9;
}

// Between frames nothing of the pipeline runs: no graph worker, GL or
// inference thread waits by spinning or wakes on a timer. A host that
// stops sending frames pays no CPU for it, and the next frame renders.
TEST_F(EffectsPipelineTest, IdlePipelineCostsNoCpu) {
  Observer observer;
  ASSERT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, &observer,
                                                          Observer::OnFrame));
  EffectsConfig config = DefaultEffectsConfig();
  config.blur_enabled = true;
  // Renders its first frame at once (see above); the idle threads are the
  // same on either road.
  config.segmentation_gpu_api = kOpenGL;
  ASSERT_TRUE(SetEffect(config));
  int64_t timestamp = 0;
  for (int i = 0; i < 2; ++i) {
    timestamp += 33333;
    ASSERT_TRUE(ProcessFrame(timestamp));
    ASSERT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  }
  ASSERT_TRUE(observer.WaitFrames(2));
  // The driver's shader cache may still be writing the first frame's
  // shaders: that is work, not waiting.
  absl::SleepFor(absl::Milliseconds(200));

  constexpr absl::Duration kIdle = absl::Seconds(1);
  const double start = ProcessCpuSeconds();
  absl::SleepFor(kIdle);
  const double spent = ProcessCpuSeconds() - start;
  // A thread that spins or polls takes a good part of a core; what stays
  // is the sanitizers' own housekeeping (about 2 % of a core under
  // ThreadSanitizer).
  EXPECT_LT(spent, 0.1 * absl::ToDoubleSeconds(kIdle))
      << spent * 1e3 << " ms of CPU over " << kIdle << " idle";

  timestamp += 33333;
  ASSERT_TRUE(ProcessFrame(timestamp));
  ASSERT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  EXPECT_TRUE(observer.WaitFrames(3));
}

constexpr char kEngine[] = "PelkarInferenceCalculator";

// The default configuration's running graph segments with the GPU engine.
TEST_F(EffectsPipelineTest, DefaultGraphRunsTheEngine) {
  ASSERT_TRUE(SetEffect(DefaultEffectsConfig()));
  EXPECT_THAT(RunningCalculators(pipeline_), Contains(kEngine));
}

// A stored model this device cannot restore sends segmentation to the GL
// road with the reason, and frames render.
TEST_F(EffectsPipelineTest, StoredModelRefusedTakesTheGlRoad) {
  quelvin_ml_effects_DeleteEffectsPipeline(pipeline_);
  CombinedGpuEffect::SetStoredModelCheckForTesting(
      [](orvanta::VulkanService&, absl::Span<const uint8_t>) {
        return absl::FailedPreconditionError("not for this device");
      });
  pipeline_ = quelvin_ml_effects_CreateEffectsPipeline(host_.context(), "");
  CombinedGpuEffect::SetStoredModelCheckForTesting(nullptr);
  ASSERT_NE(pipeline_, nullptr);
  quelvin_ml_effects_SetLogObserver(pipeline_, RecordLog);
  Observer observer;
  ASSERT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, &observer,
                                                          Observer::OnFrame));
  EffectsConfig config = DefaultEffectsConfig();
  config.blur_enabled = true;
  ASSERT_TRUE(SetEffect(config));
  EXPECT_THAT(Recorder::Get().Lines(QUELVIN_ML_EFFECTS_LOG_WARNING),
              Contains("Vulkan segmentation is not available. Switching to "
                       "the GL road. The stored model "
                       "/tavorodata/pelkar_segmentation_hd.obf cannot run "
                       "here: not for this device"));
  EXPECT_THAT(RunningCalculators(pipeline_), ::testing::Not(Contains(kEngine)));
  ASSERT_TRUE(ProcessFrame(33333));
  EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  EXPECT_TRUE(observer.WaitFrames(1));
}

}  // namespace
}  // namespace quelvin
