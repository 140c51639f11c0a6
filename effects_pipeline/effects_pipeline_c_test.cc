// The effects C interface as a host uses it: only the public header, the
// shared library and the host's own EGL context.

#include "effects_pipeline/effects_pipeline_c.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "effects_pipeline/testing/default_config.h"
#include "effects_pipeline/testing/effects_host.h"
#include "effects_pipeline/testing/host_recorder.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern "C" size_t CEffectsPipelineHeaderFunctions(void);

namespace {

using ::quelvin::EffectsConfig;
using ::quelvin::testing::EglHost;
using ::quelvin::testing::ImageDirectory;
using ::quelvin::testing::kHostImageDirectory;
using ::quelvin::testing::kLongWait;
using ::quelvin::testing::LogLine;
using ::quelvin::testing::MakeTexture;
using ::quelvin::testing::Observer;
using ::quelvin::testing::PlaceInFrame;
using ::quelvin::testing::ReadBmp;
using ::quelvin::testing::RecordCompletion;
using ::quelvin::testing::Recorder;
using ::quelvin::testing::RecordLog;
using ::quelvin::testing::RgbaImage;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr char kExpanding[] = "Expanding effect template.";

// The default configuration on the GL road. These cases are about the
// pipeline's own states and threads; the GL road's graphs render their first
// frame at once, whereas lavapipe compiles the engine's kernels at a graph's
// first frame, which takes minutes in a sanitizer build. The Vulkan road is
// the subject of DefaultConfigurationSegmentsOnVulkan and the render test.
EffectsConfig DefaultConfig() {
  EffectsConfig config = quelvin::DefaultEffectsConfig();
  config.segmentation_gpu_api = quelvin::kOpenGL;
  return config;
}

void NeverCalled(void*, int64_t, uint32_t, uint32_t, uint32_t) {
  ADD_FAILURE() << "an observer that must stay silent was called";
}

class EffectsPipelineCTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    ASSERT_TRUE(host_.MakeCurrent());
    const RgbaImage image =
        ReadBmp(std::string(ORV_DATA_DIR) + "/images/grace_hopper.bmp");
    ASSERT_GT(image.width, 0);
    texture_ = MakeTexture(PlaceInFrame(image, kWidth, kHeight));
    ASSERT_NE(texture_, 0u);
    Recorder::Get().ClearLines();
    // A null caching directory is the empty one.
    pipeline_ =
        quelvin_ml_effects_CreateEffectsPipeline(host_.context(), nullptr);
    ASSERT_NE(pipeline_, nullptr);
    quelvin_ml_effects_SetLogObserver(pipeline_, RecordLog);
  }
  void TearDown() override {
    quelvin_ml_effects_DeleteEffectsPipeline(pipeline_);
    glDeleteTextures(1, &texture_);
  }

  // Sets `config` and waits for its completion; its outcome.
  bool SetEffect(const EffectsConfig& config) {
    return quelvin::testing::SetEffectAndWait(pipeline_, config);
  }
  bool ProcessFrame(int64_t timestamp) {
    return quelvin_ml_effects_ProcessFrame(pipeline_, timestamp, texture_,
                                           kWidth, kHeight);
  }
  // Blur running into `observer`, its first frame at 33333 sent; the
  // configuration set.
  EffectsConfig StartBlurring(Observer& observer) {
    EXPECT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(
        pipeline_, &observer, Observer::OnFrame));
    EffectsConfig config = DefaultConfig();
    config.blur_enabled = true;
    EXPECT_TRUE(SetEffect(config));
    EXPECT_TRUE(ProcessFrame(33333));
    return config;
  }

  EglHost host_;
  GLuint texture_ = 0;
  void* pipeline_ = nullptr;
};

// EGL looks contexts up by handle, so one it never made is refused, not
// dereferenced.
TEST_F(EffectsPipelineCTest, UnknownHostContextFailsCreation) {
  int not_a_context = 0;
  EXPECT_EQ(quelvin_ml_effects_CreateEffectsPipeline(&not_a_context, ""),
            nullptr);
  EXPECT_THAT(Recorder::Get().Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
              Contains(StartsWith("Failed to create GL context: ")));
  EXPECT_THAT(Recorder::Get().Lines(QUELVIN_ML_EFFECTS_LOG_INFO),
              Contains("FAILED TO INITIALIZE"));
}

TEST(EffectsPipelineCHeaderTest, CompilesAsCWithAllEightFunctions) {
  EXPECT_EQ(CEffectsPipelineHeaderFunctions(), 8u);
}

TEST_F(EffectsPipelineCTest, NullArgumentsAreRefusedWithAnErrorLine) {
  Recorder& recorder = Recorder::Get();
  EffectsConfig config = DefaultConfig();
  EXPECT_EQ(quelvin_ml_effects_CreateEffectsPipeline(nullptr, "/tmp"), nullptr);
  EXPECT_FALSE(
      quelvin_ml_effects_ProcessFrame(nullptr, 1, texture_, kWidth, kHeight));
  EXPECT_FALSE(quelvin_ml_effects_Wait(nullptr));
  EXPECT_FALSE(
      quelvin_ml_effects_SetRenderedImageObserver(nullptr, this, NeverCalled));
  EXPECT_FALSE(quelvin_ml_effects_SetSegmentationMaskObserver(nullptr, this,
                                                              NeverCalled));
  quelvin_ml_effects_SetLogObserver(nullptr, RecordLog);
  quelvin_ml_effects_DeleteEffectsPipeline(nullptr);
  // Both refused set-effect calls complete with false before returning.
  const size_t completions = recorder.completions();
  quelvin_ml_effects_SetEffect(nullptr, &config, RecordCompletion);
  quelvin_ml_effects_SetEffect(pipeline_, nullptr, RecordCompletion);
  ASSERT_EQ(recorder.completions(), completions + 2);
  EXPECT_FALSE(recorder.WaitCompletion(completions));
  EXPECT_FALSE(recorder.WaitCompletion(completions + 1));
  quelvin_ml_effects_SetEffect(nullptr, &config, nullptr);

  EXPECT_THAT(
      recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
      ElementsAre("CreateEffectsPipeline: the host GL context is null.",
                  "quelvin_ml_effects_ProcessFrame: the pipeline is null.",
                  "quelvin_ml_effects_Wait: the pipeline is null.",
                  "quelvin_ml_effects_SetRenderedImageObserver: the pipeline "
                  "is null.",
                  "quelvin_ml_effects_SetSegmentationMaskObserver: the "
                  "pipeline is null.",
                  "quelvin_ml_effects_SetLogObserver: the pipeline is null.",
                  "quelvin_ml_effects_SetEffect: the pipeline is null.",
                  "SetEffect: the configuration is null.",
                  "quelvin_ml_effects_SetEffect: the pipeline is null."));
}

// The pipeline's states: created, ready (a set-effect completed), running (a
// frame was accepted).
TEST_F(EffectsPipelineCTest, FollowsTheStateTable) {
  Recorder& recorder = Recorder::Get();
  Observer first, second;
  // Created: frames refused silently, observers accepted.
  EXPECT_FALSE(ProcessFrame(1000));
  EXPECT_THAT(recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR), IsEmpty());
  EXPECT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, &second,
                                                          Observer::OnFrame));
  EXPECT_TRUE(quelvin_ml_effects_SetSegmentationMaskObserver(pipeline_, &second,
                                                             NeverCalled));
  // A second call before the first frame replaces the first.
  EXPECT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, &first,
                                                          Observer::OnFrame));

  // Ready. Frames the pipeline cannot stamp or wrap are refused with a line
  // and do not count as received.
  SetEffect(DefaultConfig());
  recorder.ClearLines();
  EXPECT_FALSE(
      quelvin_ml_effects_ProcessFrame(pipeline_, 1000, texture_, 0, kHeight));
  EXPECT_FALSE(
      quelvin_ml_effects_ProcessFrame(pipeline_, 1000, texture_, kWidth, 0));
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  ASSERT_GT(max_size, 0);
  const uint32_t too_large = static_cast<uint32_t>(max_size) + 1;
  EXPECT_FALSE(quelvin_ml_effects_ProcessFrame(pipeline_, 1000, texture_,
                                               too_large, kHeight));
  EXPECT_FALSE(quelvin_ml_effects_ProcessFrame(pipeline_, 1000, texture_,
                                               kWidth, 65536));
  EXPECT_FALSE(ProcessFrame(INT64_MIN));
  EXPECT_FALSE(ProcessFrame(INT64_MAX));
  EXPECT_FALSE(ProcessFrame(INT64_MIN + 3));
  const std::string limit =
      ", larger than GL_MAX_TEXTURE_SIZE " + std::to_string(max_size) + ".";
  EXPECT_THAT(
      recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
      ElementsAre("ProcessFrame: refused a frame of 0x720.",
                  "ProcessFrame: refused a frame of 1280x0.",
                  "ProcessFrame: refused a frame of " +
                      std::to_string(too_large) + "x720" + limit,
                  "ProcessFrame: refused a frame of 1280x65536" + limit,
                  HasSubstr("refused the reserved timestamp"),
                  HasSubstr("refused the reserved timestamp"),
                  HasSubstr("refused the reserved timestamp")));
  EXPECT_TRUE(quelvin_ml_effects_SetSegmentationMaskObserver(pipeline_, &first,
                                                             NeverCalled));

  // Running: observers refused, the earlier ones kept.
  ASSERT_TRUE(ProcessFrame(33333));
  recorder.ClearLines();
  EXPECT_FALSE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, &second,
                                                           Observer::OnFrame));
  EXPECT_FALSE(quelvin_ml_effects_SetSegmentationMaskObserver(
      pipeline_, &second, Observer::OnFrame));
  EXPECT_THAT(recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
              ElementsAre("Cannot RenderedImageObserver after ProcessFrame is "
                          "called.",
                          "Cannot SetSegmentationMaskObserver after "
                          "ProcessFrame is called."));
  ASSERT_TRUE(ProcessFrame(66666));
  EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  ASSERT_TRUE(first.WaitFrames(2));
  EXPECT_EQ(second.count(), 0u);
  EXPECT_EQ(first.frames[0].timestamp, 33333);
  EXPECT_EQ(first.frames[1].timestamp, 66666);
  EXPECT_EQ(first.frames[0].width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(first.frames[0].height, static_cast<uint32_t>(kHeight));
}

TEST_F(EffectsPipelineCTest, ObserverWithoutContextAndMaskObserverStaySilent) {
  // A valid callback without a context sets no observer.
  EXPECT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, nullptr,
                                                          NeverCalled));
  EXPECT_TRUE(quelvin_ml_effects_SetSegmentationMaskObserver(pipeline_, this,
                                                             NeverCalled));
  // A null completion is allowed; the pipeline becomes ready all the same.
  EffectsConfig config = DefaultConfig();
  config.blur_enabled = true;
  quelvin_ml_effects_SetEffect(pipeline_, &config, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (!ProcessFrame(33333) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ProcessFrame(66666));
  EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
}

TEST_F(EffectsPipelineCTest, LogObserverGetsTheTextAfterThePrefix) {
  Recorder& recorder = Recorder::Get();
  // Removing an observer that is not set changes nothing.
  void* other = quelvin_ml_effects_CreateEffectsPipeline(host_.context(), "");
  ASSERT_NE(other, nullptr);
  quelvin_ml_effects_SetLogObserver(other, nullptr);
  EXPECT_THAT(recorder.Lines(QUELVIN_ML_EFFECTS_LOG_INFO),
              Contains("INITIALIZED"));

  recorder.ClearLines();
  quelvin_ml_effects_Wait(nullptr);
  const std::vector<LogLine> lines = recorder.AllLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, QUELVIN_ML_EFFECTS_LOG_ERROR);
  EXPECT_EQ(lines[0].text, "quelvin_ml_effects_Wait: the pipeline is null.");
  EXPECT_TRUE(lines[0].newline_after);

  // Removed with null.
  quelvin_ml_effects_SetLogObserver(pipeline_, nullptr);
  quelvin_ml_effects_Wait(nullptr);
  EXPECT_EQ(recorder.AllLines().size(), 1u);

  // The sink is process-wide; deleting its pipeline removes it.
  quelvin_ml_effects_SetLogObserver(other, RecordLog);
  quelvin_ml_effects_Wait(nullptr);
  EXPECT_EQ(recorder.AllLines().size(), 2u);
  quelvin_ml_effects_DeleteEffectsPipeline(other);
  quelvin_ml_effects_Wait(nullptr);
  EXPECT_EQ(recorder.AllLines().size(), 2u);
}

// The warnings of models that asked for OpenCL, which this system lacks, and
// run on OpenGL.
std::vector<std::string> OpenClToOpenGlLines(Recorder& recorder) {
  std::vector<std::string> lines;
  for (const std::string& line :
       recorder.Lines(QUELVIN_ML_EFFECTS_LOG_WARNING)) {
    if (line.rfind("OpenCL is not available; running ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Segmentation takes the Vulkan road on the GPU engine. The relighting side
// asks for OpenCL: each model it loads runs on OpenGL with one line (normals
// and albedo, and with the automatic light position the face and light
// models too); none falls back to the CPU.
TEST_F(EffectsPipelineCTest, DefaultConfigurationSegmentsOnVulkan) {
  Recorder& recorder = Recorder::Get();
  EXPECT_TRUE(SetEffect(quelvin::DefaultEffectsConfig()));
  EXPECT_THAT(
      recorder.Lines(QUELVIN_ML_EFFECTS_LOG_INFO),
      AllOf(Contains("SetEffect: Segmentation Delegate: Gpu, Relighting "
                     "Delegate: Gpu, Segmentation GPU API: Vulkan, "
                     "Relighting GPU API: OpenCL, Blur Level: Medium, Max "
                     "Frames In Flight: 2, Profiling: 0, Auto Light Pos: 1, "
                     "Blur Enabled: 0, Replace Enabled: 0, Relight "
                     "Enabled: 0, Relight interleave: 0, Relight use last "
                     "mask: 0, Segmentation model: HD, BG image: "
                     "/tavorodata/bg.png, Light intensity: 1.7"),
            Contains(StartsWith("SetEffect completed in "))));
  EXPECT_THAT(recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR), IsEmpty());

  EffectsConfig fixed_light = quelvin::DefaultEffectsConfig();
  fixed_light.auto_light_pos = false;
  for (const auto& [name, models] : {std::pair("automatic light position", 4),
                                     std::pair("fixed light position", 2)}) {
    SCOPED_TRACE(name);
    if (models == 2) {
      recorder.ClearLines();
      EXPECT_TRUE(SetEffect(fixed_light));
    }
    const std::vector<std::string> lines = OpenClToOpenGlLines(recorder);
    EXPECT_EQ(lines.size(), static_cast<size_t>(models));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(),
              lines.size());
    EXPECT_THAT(lines, Each(EndsWith(" on OpenGL (requested api OPENCL)")));
    EXPECT_THAT(recorder.Lines(QUELVIN_ML_EFFECTS_LOG_WARNING),
                Not(Contains(HasSubstr("No GPU inference calculator"))));
  }
}

TEST_F(EffectsPipelineCTest, CompatibleChangesRetuneWithoutExpandingTemplate) {
  Recorder& recorder = Recorder::Get();
  Observer observer;
  ASSERT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, &observer,
                                                          Observer::OnFrame));
  EffectsConfig config = DefaultConfig();
  ASSERT_TRUE(SetEffect(config));
  ASSERT_EQ(recorder.CountLines(kExpanding), 1);

  struct Change {
    const char* name;
    void (*apply)(EffectsConfig&);
  };
  int64_t timestamp = 0;
  for (const Change& change : std::vector<Change>{
           {"blur", [](EffectsConfig& c) { c.blur_enabled = true; }},
           {"heavy blur",
            [](EffectsConfig& c) { c.blur_level = quelvin::kHeavy; }},
           {"lowest blur",
            [](EffectsConfig& c) { c.blur_level = quelvin::kLowest; }},
           {"replacement",
            [](EffectsConfig& c) {
              c.blur_enabled = false;
              c.replace_enabled = true;
            }},
           {"relighting",
            [](EffectsConfig& c) {
              c.replace_enabled = false;
              c.relight_enabled = true;
              c.light_intensity = 0.5f;
            }},
           {"all three",
            [](EffectsConfig& c) {
              c.blur_enabled = c.replace_enabled = c.relight_enabled = true;
            }},
       }) {
    SCOPED_TRACE(change.name);
    change.apply(config);
    EXPECT_TRUE(SetEffect(config));
    timestamp += 33333;
    ASSERT_TRUE(ProcessFrame(timestamp));
    ASSERT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  }
  EXPECT_EQ(recorder.CountLines(kExpanding), 1);
  EXPECT_TRUE(observer.WaitFrames(6));

  // A change of segmentation model builds a new graph.
  config.segmentation_model_type = quelvin::kFull;
  EXPECT_TRUE(SetEffect(config));
  EXPECT_EQ(recorder.CountLines(kExpanding), 2);
}

// Holds the load-queue thread inside a set-effect completion until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};
Gate* load_queue_gate = nullptr;

// A compatible request made while an incompatible one still loads is judged
// against the running effect, not the loading one.
TEST_F(EffectsPipelineCTest, RetuneWhileARebuildLoadsIsNotLost) {
  Recorder& recorder = Recorder::Get();
  EffectsConfig config = DefaultConfig();
  ASSERT_TRUE(SetEffect(config));
  ASSERT_EQ(recorder.CountLines(kExpanding), 1);

  // A re-tune whose completion holds the load queue, so that the next two
  // requests are both chosen while the running effect is the HD one.
  Gate gate;
  load_queue_gate = &gate;
  const size_t index = recorder.completions();
  config.light_intensity = 1.0f;
  quelvin_ml_effects_SetEffect(pipeline_, &config, [](bool success) {
    load_queue_gate->Pass();
    RecordCompletion(success);
  });
  EffectsConfig full = config;
  full.segmentation_model_type = quelvin::kFull;
  EffectsConfig full_blur = full;
  full_blur.blur_enabled = true;
  quelvin_ml_effects_SetEffect(pipeline_, &full, RecordCompletion);
  quelvin_ml_effects_SetEffect(pipeline_, &full_blur, RecordCompletion);
  // The blur request needs the full model too, so it builds its own graph;
  // re-tuning the running HD effect would have lost the model change.
  EXPECT_EQ(recorder.CountLines(kExpanding), 3);
  gate.Open();
  EXPECT_TRUE(recorder.WaitCompletion(index));
  EXPECT_FALSE(recorder.WaitCompletion(index + 1));  // superseded
  EXPECT_TRUE(recorder.WaitCompletion(index + 2));
  load_queue_gate = nullptr;

  // The running effect is now the full one: the same request re-tunes it.
  EXPECT_TRUE(SetEffect(full_blur));
  EXPECT_EQ(recorder.CountLines(kExpanding), 3);
}

TEST_F(EffectsPipelineCTest, WaitAndDeleteWithFramesInFlight) {
  Observer observer;
  ASSERT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, &observer,
                                                          Observer::OnFrame));
  // Wait on a pipeline that never received a frame.
  EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  EffectsConfig config = DefaultConfig();
  config.blur_enabled = true;
  ASSERT_TRUE(SetEffect(config));
  ASSERT_TRUE(ProcessFrame(33333));
  EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  EXPECT_TRUE(observer.WaitFrames(1));
  for (int64_t t = 2; t < 10; ++t) EXPECT_TRUE(ProcessFrame(t * 33333));
  quelvin_ml_effects_DeleteEffectsPipeline(pipeline_);
  pipeline_ = nullptr;
  // Frames still queued may or may not have been rendered; none arrives
  // after deletion returned.
  const size_t delivered = observer.count();
  EXPECT_GE(delivered, 1u);
  EXPECT_LE(delivered, 9u);
}

// A timestamp not above the last accepted one is refused before it reaches
// the graph, which goes on rendering the next frame.
TEST_F(EffectsPipelineCTest, RepeatedTimestampIsRefusedAndTheNextRenders) {
  Recorder& recorder = Recorder::Get();
  Observer observer;
  const EffectsConfig config = StartBlurring(observer);
  recorder.ClearLines();
  EXPECT_FALSE(ProcessFrame(33333));
  EXPECT_FALSE(ProcessFrame(1000));
  EXPECT_THAT(recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
              ElementsAre("ProcessFrame: refused the timestamp 33333, not "
                          "above the last accepted 33333.",
                          "ProcessFrame: refused the timestamp 1000, not above "
                          "the last accepted 33333."));
  ASSERT_TRUE(ProcessFrame(66666));
  ASSERT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  ASSERT_TRUE(observer.WaitFrames(2));
  EXPECT_EQ(observer.frames[1].timestamp, 66666);
  // A re-tune of the same effect still renders.
  EXPECT_TRUE(SetEffect(config));
  ASSERT_TRUE(ProcessFrame(99999));
  ASSERT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  ASSERT_TRUE(observer.WaitFrames(3));
  EXPECT_THAT(recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR), testing::SizeIs(2));
}

// Building an effect logs; a log observer that reacts with a set-effect call
// of its own must not find the pipeline locked.
void* log_reentry_pipeline = nullptr;

TEST_F(EffectsPipelineCTest, LogObserverMaySetAnEffect) {
  Recorder& recorder = Recorder::Get();
  log_reentry_pipeline = pipeline_;
  quelvin_ml_effects_SetLogObserver(
      pipeline_, [](quelvin_ml_effects_LogSeverity severity,
                    const char* message, size_t length) {
        if (log_reentry_pipeline != nullptr &&
            std::string(message, length) == kExpanding) {
          void* pipeline = std::exchange(log_reentry_pipeline, nullptr);
          EffectsConfig config = DefaultConfig();
          config.blur_enabled = true;
          quelvin_ml_effects_SetEffect(pipeline, &config, RecordCompletion);
        }
        RecordLog(severity, message, length);
      });
  const size_t index = recorder.completions();
  const EffectsConfig config = DefaultConfig();
  quelvin_ml_effects_SetEffect(pipeline_, &config, RecordCompletion);
  // Both complete; the inner one, queued first, may be superseded.
  recorder.WaitCompletion(index);
  recorder.WaitCompletion(index + 1);
  EXPECT_EQ(recorder.completions(), index + 2);
  EXPECT_EQ(log_reentry_pipeline, nullptr);
}

// Context of the re-entrant callbacks: the pipeline and what its calls did.
struct Reentry {
  void* pipeline = nullptr;
  bool wait_result = true;
  int calls = 0;
};
Reentry* reentry = nullptr;

void CallBackIn() {
  if (reentry == nullptr || reentry->calls++ > 0) return;
  reentry->wait_result = quelvin_ml_effects_Wait(reentry->pipeline);
  quelvin_ml_effects_SetLogObserver(reentry->pipeline, nullptr);
  quelvin_ml_effects_DeleteEffectsPipeline(reentry->pipeline);
}

TEST_F(EffectsPipelineCTest, DeleteWaitAndLogObserverAreRefusedInCallbacks) {
  Recorder& recorder = Recorder::Get();
  const std::vector<std::string> refusals = {
      "Wait called from inside a callback of the pipeline or a log observer; "
      "it would wait for itself.",
      "SetLogObserver called from inside a callback of the pipeline or a log "
      "observer; ignored.",
      "DeleteEffectsPipeline called from inside a callback of the pipeline or "
      "a log observer; it would wait for itself. The pipeline is not "
      "deleted."};
  Reentry in_completion{pipeline_};
  Reentry in_frame{pipeline_};
  Reentry in_log{pipeline_};

  // From the set-effect completion (load-queue thread).
  reentry = &in_completion;
  const size_t index = recorder.completions();
  EffectsConfig config = DefaultConfig();
  quelvin_ml_effects_SetEffect(pipeline_, &config, [](bool success) {
    CallBackIn();
    RecordCompletion(success);
  });
  recorder.WaitCompletion(index);
  EXPECT_EQ(in_completion.calls, 1);
  EXPECT_FALSE(in_completion.wait_result);

  // From the rendered-image observer (graph thread).
  reentry = &in_frame;
  ASSERT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(
      pipeline_, &in_frame,
      [](void*, int64_t, uint32_t, uint32_t, uint32_t) { CallBackIn(); }));
  ASSERT_TRUE(ProcessFrame(33333));
  ASSERT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  EXPECT_EQ(in_frame.calls, 1);
  EXPECT_FALSE(in_frame.wait_result);

  // From the log observer.
  reentry = &in_log;
  quelvin_ml_effects_SetLogObserver(pipeline_,
                                    [](quelvin_ml_effects_LogSeverity severity,
                                       const char* message, size_t length) {
                                      RecordLog(severity, message, length);
                                      CallBackIn();
                                    });
  quelvin_ml_effects_Wait(nullptr);
  reentry = nullptr;
  EXPECT_EQ(in_log.calls, 1);
  EXPECT_FALSE(in_log.wait_result);

  // Each refused call said why (lines logged inside a log observer go to
  // stderr only, so the third round's are not recorded); the pipeline still
  // works.
  for (const std::string& refusal : refusals) {
    SCOPED_TRACE(refusal);
    EXPECT_EQ(recorder.CountLines(refusal), 2);
  }
  EXPECT_TRUE(ProcessFrame(66666));
  EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
}

// An image the graph could not show fails its own request; the running
// effect keeps rendering. Host backgrounds live under /run/camera/ only.
TEST_F(EffectsPipelineCTest, UndecodableBackgroundFailsOnlyItsRequest) {
  ImageDirectory images(kHostImageDirectory, "effects_test");
  const std::string broken =
      images.Write("broken.png", "\x89PNG\r\n\x1a\nno image here");
  if (broken.empty()) {
    GTEST_SKIP() << "cannot write under " << kHostImageDirectory;
  }
  Recorder& recorder = Recorder::Get();
  Observer observer;
  EffectsConfig bad = StartBlurring(observer);
  bad.replace_enabled = true;
  std::snprintf(bad.background_image_asset, sizeof(bad.background_image_asset),
                "%s", broken.c_str());
  recorder.ClearLines();
  EXPECT_FALSE(SetEffect(bad));
  EXPECT_THAT(recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
              ElementsAre(StartsWith(
                  "Couldn't initialize or reconfigure ombrix effect: "
                  "INVALID_ARGUMENT: Could not decode background image " +
                  broken + ": ")));
  ASSERT_TRUE(ProcessFrame(66666));
  ASSERT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  EXPECT_TRUE(observer.WaitFrames(2));
}

// Callbacks that deletion still delivers (here a set-effect completion that
// the stop waits for) cannot reach the pipeline: their calls are refused.
void* deleting_pipeline = nullptr;
GLuint deleting_texture = 0;

TEST_F(EffectsPipelineCTest, CallsFromCallbacksDuringDeleteAreRefused) {
  Recorder& recorder = Recorder::Get();
  EffectsConfig config = DefaultConfig();
  ASSERT_TRUE(SetEffect(config));
  Gate gate;
  load_queue_gate = &gate;
  deleting_pipeline = pipeline_;
  deleting_texture = texture_;
  config.light_intensity = 1.0f;
  quelvin_ml_effects_SetEffect(pipeline_, &config,
                               [](bool) { load_queue_gate->Pass(); });
  quelvin_ml_effects_SetEffect(pipeline_, &config, [](bool) {
    const EffectsConfig again = DefaultConfig();
    quelvin_ml_effects_SetEffect(deleting_pipeline, &again, RecordCompletion);
    EXPECT_FALSE(quelvin_ml_effects_ProcessFrame(
        deleting_pipeline, 1, deleting_texture, kWidth, kHeight));
  });
  // The gate opens once the deletion has begun.
  std::atomic<bool> deleting{false};
  std::thread opener([&] {
    while (!deleting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.Open();
  });
  const size_t completions = recorder.completions();
  deleting = true;
  quelvin_ml_effects_DeleteEffectsPipeline(pipeline_);
  pipeline_ = nullptr;
  opener.join();
  load_queue_gate = nullptr;
  ASSERT_EQ(recorder.completions(), completions + 1);
  EXPECT_FALSE(recorder.WaitCompletion(completions));
  EXPECT_EQ(recorder.CountLines("SetEffect called while the pipeline is being "
                                "deleted; refused."),
            1);
  EXPECT_EQ(recorder.CountLines("ProcessFrame called while the pipeline is "
                                "being deleted; refused."),
            1);
}

}  // namespace
