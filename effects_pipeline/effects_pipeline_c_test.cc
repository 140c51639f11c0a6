// The effects C interface as a host uses it: only the public header, the
// shared library and the host's own EGL context.

#include "effects_pipeline/effects_pipeline_c.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "effects_pipeline/testing/default_config.h"
#include "effects_pipeline/testing/effects_host.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern "C" size_t CEffectsPipelineHeaderFunctions(void);

namespace {

using ::quelvin::EffectsConfig;
using ::quelvin::testing::EglHost;
using ::quelvin::testing::MakeTexture;
using ::quelvin::testing::PlaceInFrame;
using ::quelvin::testing::ReadBmp;
using ::quelvin::testing::RgbaImage;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr auto kLongWait = std::chrono::minutes(5);
constexpr char kExpanding[] = "Expanding effect template.";

EffectsConfig DefaultConfig() { return quelvin::DefaultEffectsConfig(); }

struct LogLine {
  int severity;
  std::string text;
  bool newline_after;  // the character at `length` was '\n'
};

// What the C callbacks report. Set-effect completions and log lines carry no
// context pointer, so they land in this one process-wide recorder.
class Recorder {
 public:
  static Recorder& Get() {
    static auto* recorder = new Recorder;
    return *recorder;
  }

  void Log(int severity, const char* message, size_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(
        {severity, std::string(message, length), message[length] == '\n'});
  }
  void Completion(bool success) {
    std::lock_guard<std::mutex> lock(mu_);
    completions_.push_back(success);
    cv_.notify_all();
  }

  // The texts of the lines of `severity` logged so far.
  std::vector<std::string> Lines(int severity) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> texts;
    for (const LogLine& line : lines_) {
      if (line.severity == severity) texts.push_back(line.text);
    }
    return texts;
  }
  std::vector<LogLine> AllLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int CountLines(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const LogLine& line : lines_) n += line.text == text;
    return n;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  size_t completions() {
    std::lock_guard<std::mutex> lock(mu_);
    return completions_.size();
  }
  // The `index`th completion, once it arrived.
  bool WaitCompletion(size_t index) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kLongWait,
                             [&] { return completions_.size() > index; }))
        << "no completion " << index;
    return completions_.size() > index && completions_[index];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogLine> lines_;
  std::vector<bool> completions_;
};

void RecordLog(quelvin_ml_effects_LogSeverity severity, const char* message,
               size_t length) {
  Recorder::Get().Log(severity, message, length);
}
void RecordCompletion(bool success) { Recorder::Get().Completion(success); }

// A rendered-image observer: the frames it received.
struct Observer {
  struct Frame {
    int64_t timestamp;
    uint32_t width;
    uint32_t height;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Frame> frames;

  static void OnFrame(void* context, int64_t timestamp, uint32_t texture,
                      uint32_t width, uint32_t height) {
    auto* self = static_cast<Observer*>(context);
    std::lock_guard<std::mutex> lock(self->mu);
    EXPECT_NE(texture, 0u);
    self->frames.push_back({timestamp, width, height});
    self->cv.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return frames.size();
  }
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kLongWait, [&] { return frames.size() >= n; });
  }
};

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
    const size_t index = Recorder::Get().completions();
    quelvin_ml_effects_SetEffect(pipeline_, &config, RecordCompletion);
    return Recorder::Get().WaitCompletion(index);
  }
  bool ProcessFrame(int64_t timestamp) {
    return quelvin_ml_effects_ProcessFrame(pipeline_, timestamp, texture_,
                                           kWidth, kHeight);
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
  EXPECT_FALSE(ProcessFrame(INT64_MIN));
  EXPECT_FALSE(ProcessFrame(INT64_MAX));
  EXPECT_FALSE(ProcessFrame(INT64_MIN + 3));
  EXPECT_THAT(recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
              ElementsAre("ProcessFrame: refused a frame of 0x720.",
                          "ProcessFrame: refused a frame of 1280x0.",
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

TEST_F(EffectsPipelineCTest, DefaultConfigurationLoadsWithTwoFallbackWarnings) {
  Recorder& recorder = Recorder::Get();
  EXPECT_TRUE(SetEffect(DefaultConfig()));
  // Segmentation falls back from Vulkan to the GL road, and inference (one
  // line per model) from the requested GPU API to the CPU.
  const std::string vulkan =
      "Vulkan segmentation is not available. Switching to the GL road.";
  const std::vector<std::string> warnings =
      recorder.Lines(QUELVIN_ML_EFFECTS_LOG_WARNING);
  EXPECT_THAT(warnings, Contains(vulkan).Times(1));
  EXPECT_THAT(warnings, Contains(HasSubstr("(requested api OPENCL)")));
  for (const std::string& warning : warnings) {
    if (warning == vulkan) continue;
    EXPECT_THAT(warning,
                AllOf(StartsWith("No GPU inference calculator is available; "
                                 "running "),
                      HasSubstr(" on the CPU (requested api ")));
  }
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

// After a frame at some timestamp, frames at the same timestamp fail in the
// graph; such a run of failures is reported at most once a second.
TEST_F(EffectsPipelineCTest, FrameFailuresAreLoggedAtMostOnceASecond) {
  Recorder& recorder = Recorder::Get();
  ASSERT_TRUE(SetEffect(DefaultConfig()));
  recorder.ClearLines();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(ProcessFrame(33333));
    EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::vector<std::string> failures;
  for (const std::string& line : recorder.Lines(QUELVIN_ML_EFFECTS_LOG_ERROR)) {
    if (line.rfind("STATUS WAS NOT OK: ", 0) == 0) failures.push_back(line);
  }
  ASSERT_FALSE(failures.empty());
  EXPECT_THAT(failures[0], HasSubstr("(1 frame failed since the last report)"));
  EXPECT_LE(failures.size(), 1 + static_cast<size_t>(seconds));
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

}  // namespace
