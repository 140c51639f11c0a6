// The effects as a host sees them, through the C interface and the shared
// library only: a portrait placed in 1280x720 camera frames on llvmpipe, each
// effect checked on a marked face region and a background region.
// Segmentation takes the default Vulkan road, and in the default suite also
// the GL road; every model runs on the GPU. Built with
// ORV_RENDER_LONG_CASES, the program holds the long cases instead.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "effects_pipeline/effects_pipeline_c.h"
#include "effects_pipeline/testing/default_config.h"
#include "effects_pipeline/testing/effects_host.h"
#include "effects_pipeline/testing/host_recorder.h"
#include "gtest/gtest.h"

namespace quelvin {
namespace {

using ::quelvin::testing::RgbaImage;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Regions of the frame, [x0, x1) x [y0, y1). The 512x600 portrait sits at
// (384, 60). The long cases' build leaves some of the names below unused.
struct Region {
  const char* name;
  int x0, y0, x1, y1;
};
// Eyes, nose and mouth.
[[maybe_unused]] constexpr Region kFace = {"face", 584, 230, 714, 360};
// The flag behind the left shoulder: detailed, and far from the person.
constexpr Region kBackground = {"background", 390, 70, 500, 300};

// The host side of one pipeline: rendered frames read back inside the
// observer, keyed by timestamp, and the library's log lines.
struct Host {
  std::mutex mu;
  std::condition_variable rendered_cv;
  std::map<int64_t, RgbaImage> rendered;
  std::vector<std::string> log;
};

void OnRendered(void* context, int64_t timestamp_us, uint32_t texture,
                uint32_t width, uint32_t height) {
  Host* host = static_cast<Host*>(context);
  RgbaImage image = quelvin::testing::ReadTexture(
      texture, static_cast<int>(width), static_cast<int>(height));
  std::lock_guard<std::mutex> lock(host->mu);
  host->rendered[timestamp_us] = std::move(image);
  host->rendered_cv.notify_all();
}

// The log observer and the set-effect completion carry no context: one
// pipeline per process, one request outstanding at a time.
Host* log_host = nullptr;

void OnLog(quelvin_ml_effects_LogSeverity, const char* message, size_t length) {
  std::lock_guard<std::mutex> lock(log_host->mu);
  log_host->log.emplace_back(message, length);
}

struct {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool success = false;
} completion;

void OnEffectSet(bool success) {
  std::lock_guard<std::mutex> lock(completion.mu);
  ++completion.calls;
  completion.success = success;
  completion.cv.notify_all();
}

RgbaImage ReadImage(const std::string& path) {
  cv::Mat rgba;
  cv::cvtColor(cv::imread(path, cv::IMREAD_COLOR), rgba, cv::COLOR_BGR2RGBA);
  RgbaImage image;
  image.width = rgba.cols;
  image.height = rgba.rows;
  image.pixels.assign(rgba.data, rgba.data + rgba.total() * 4);
  return image;
}

// `image` mirrored left to right.
[[maybe_unused]] RgbaImage Mirrored(const RgbaImage& image) {
  RgbaImage mirrored = image;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::memcpy(&mirrored.pixels[(static_cast<size_t>(y) * image.width +
                                    image.width - 1 - x) *
                                   4],
                  image.at(x, y), 4);
    }
  }
  return mirrored;
}

double Diff(const RgbaImage& a, const RgbaImage& b, const Region& r) {
  return quelvin::testing::MeanAbsDiff(a, b, r.x0, r.y0, r.x1, r.y1);
}

// `image` moved `dx` pixels to the right, wrapping around.
RgbaImage Shifted(const RgbaImage& image, int dx) {
  RgbaImage shifted = image;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::memcpy(&shifted.pixels[(static_cast<size_t>(y) * image.width +
                                   (x + dx) % image.width) *
                                  4],
                  image.at(x, y), 4);
    }
  }
  return shifted;
}

class EffectsPipelineRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(egl_.ok());
    ASSERT_TRUE(egl_.MakeCurrent());
    const std::string images = std::string(ORV_DATA_DIR) + "/images/";
    portrait_ = ReadImage(images + "grace_hopper.bmp");
    ASSERT_EQ(portrait_.width, 512);
    frame_ = quelvin::testing::PlaceInFrame(portrait_, kWidth, kHeight);
    // The default background: the photograph the build embeds as bg.png.
    background_ = ReadImage(images + "cat_720p.jpg");
    ASSERT_EQ(background_.width, kWidth);
    ASSERT_EQ(background_.height, kHeight);
    texture_ = quelvin::testing::MakeTexture(frame_);
    ASSERT_NE(texture_, 0u);

    log_host = &host_;
    ASSERT_NO_FATAL_FAILURE(CreatePipeline());
  }

  void CreatePipeline() {
    pipeline_ = quelvin_ml_effects_CreateEffectsPipeline(egl_.context(), "");
    ASSERT_NE(pipeline_, nullptr);
    quelvin_ml_effects_SetLogObserver(pipeline_, OnLog);
    ASSERT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline_, &host_,
                                                            OnRendered));
  }

  void TearDown() override {
    quelvin_ml_effects_DeleteEffectsPipeline(pipeline_);
    log_host = nullptr;
    if (texture_ != 0) glDeleteTextures(1, &texture_);
  }

  // Selects the effects and waits for the outcome.
  bool SetEffect(bool blur, bool replace, bool relight,
                 SegmentationModelType model = kHd) {
    EffectsConfig config = DefaultEffectsConfig();
    config.segmentation_gpu_api = segmentation_api_;
    config.segmentation_model_type = model;
    config.blur_enabled = blur;
    config.replace_enabled = replace;
    config.relight_enabled = relight;
    std::unique_lock<std::mutex> lock(completion.mu);
    const int calls = completion.calls;
    lock.unlock();
    quelvin_ml_effects_SetEffect(pipeline_, &config, OnEffectSet);
    lock.lock();
    completion.cv.wait(lock, [&] { return completion.calls > calls; });
    return completion.success;
  }

  // Sends the frame (or `texture`, another frame); its timestamp.
  int64_t Send(GLuint texture = 0) {
    timestamp_ += 33333;
    EXPECT_TRUE(quelvin_ml_effects_ProcessFrame(
        pipeline_, timestamp_, texture != 0 ? texture : texture_, kWidth,
        kHeight));
    return timestamp_;
  }

  // What was rendered from the frame sent at `timestamp`, once it arrived.
  RgbaImage Rendered(int64_t timestamp) {
    std::unique_lock<std::mutex> lock(host_.mu);
    if (!host_.rendered_cv.wait_for(lock, quelvin::testing::kLongWait, [&] {
          return host_.rendered.count(timestamp) > 0;
        })) {
      ADD_FAILURE() << "no rendered frame for " << timestamp;
      return RgbaImage();
    }
    return host_.rendered[timestamp];
  }

  // Sends the frame and returns what was rendered from it.
  RgbaImage Render() {
    const int64_t timestamp = Send();
    EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline_));
    return Rendered(timestamp);
  }

  // `frames` distinct frames with replacement, the person 24 pixels further
  // right in each, sent two in flight render as the same frames sent one at
  // a time: frames in flight share no mask or image. Each run starts on a
  // fresh pipeline, whose mask has no earlier frame to be combined with.
  void ExpectTwoInFlightAsOneAtATime(int frames) {
    std::vector<GLuint> textures;
    for (int i = 0; i < frames; ++i) {
      textures.push_back(
          quelvin::testing::MakeTexture(Shifted(frame_, 24 * i)));
      ASSERT_NE(textures.back(), 0u);
    }
    std::vector<RgbaImage> one_at_a_time;
    ASSERT_TRUE(SetEffect(false, true, false));
    for (GLuint texture : textures) {
      const int64_t timestamp = Send(texture);
      ASSERT_TRUE(quelvin_ml_effects_Wait(pipeline_));
      one_at_a_time.push_back(Rendered(timestamp));
    }
    quelvin_ml_effects_DeleteEffectsPipeline(pipeline_);
    ASSERT_NO_FATAL_FAILURE(CreatePipeline());
    ASSERT_TRUE(SetEffect(false, true, false));
    std::vector<int64_t> sent;
    for (int i = 0; i < frames; ++i) {
      if (i >= 2) Rendered(sent[i - 2]);
      sent.push_back(Send(textures[i]));
    }
    ASSERT_TRUE(quelvin_ml_effects_Wait(pipeline_));
    const Region whole = {"frame", 0, 0, kWidth, kHeight};
    for (int i = 0; i < frames; ++i) {
      SCOPED_TRACE(i);
      const RgbaImage two = Rendered(sent[i]);
      ASSERT_EQ(two.width, kWidth);
      EXPECT_LT(Diff(two, one_at_a_time[i], whole), 0.05);
      EXPECT_LT(Diff(two, one_at_a_time[i], kBackground), 0.05);
      // Far more than that from its neighbour's frame.
      if (i > 0) {
        EXPECT_GT(Diff(one_at_a_time[i - 1], one_at_a_time[i], whole), 1);
      }
    }
    glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  }

  int LinesContaining(const std::string& text) {
    std::lock_guard<std::mutex> lock(host_.mu);
    int count = 0;
    for (const std::string& line : host_.log) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  GpuApi segmentation_api_ = kVulkan;
  quelvin::testing::EglHost egl_;
  RgbaImage portrait_;
  RgbaImage frame_;
  RgbaImage background_;
  GLuint texture_ = 0;
  int64_t timestamp_ = 0;
  Host host_;
  void* pipeline_ = nullptr;
};

// Mean absolute differences per channel (0 to 255) that separate a kept
// region from a changed one. Measured on llvmpipe: kept regions differ by
// 0.2 at most, changed ones by 27 (blurred flag) to 105 (replaced flag).
[[maybe_unused]] constexpr double kKept = 6;
[[maybe_unused]] constexpr double kChanged = 15;

[[maybe_unused]] constexpr char kNoVulkan[] =
    "Vulkan segmentation is not available";

#if ORV_RENDER_LONG_CASES

// Thirty distinct frames (three in the default suite). Also the run to
// watch under the Vulkan synchronisation validation layer, enabled from the
// environment.
TEST_F(EffectsPipelineRenderTest, TwoFramesInFlightRenderAsOneAtATime) {
  ExpectTwoInFlightAsOneAtATime(30);
}

// The 384-wide model shares the HD model's stored engine model, its input
// resampled from the frame.
TEST_F(EffectsPipelineRenderTest, Effnet384Blurs) {
  ASSERT_TRUE(SetEffect(true, false, false, kEffnet384));
  const RgbaImage out = Render();
  ASSERT_EQ(out.width, kWidth);
  EXPECT_LT(Diff(out, frame_, kFace), kKept);
  EXPECT_GT(Diff(out, frame_, kBackground), kChanged);
  EXPECT_EQ(LinesContaining(kNoVulkan), 0);
}

#else  // the default suite

// One case per segmentation road: the default Vulkan road, and the GL road.
class EffectsPipelineRoadTest : public EffectsPipelineRenderTest,
                                public ::testing::WithParamInterface<GpuApi> {
 protected:
  void SetUp() override {
    segmentation_api_ = GetParam();
    EffectsPipelineRenderTest::SetUp();
  }
};

TEST_P(EffectsPipelineRoadTest, EachEffectAndAllThree) {
  const RgbaImage mirrored_background = Mirrored(background_);
  // With no effect the frame comes back as it went in.
  ASSERT_TRUE(SetEffect(false, false, false));
  const RgbaImage plain = Render();
  ASSERT_EQ(plain.width, kWidth);
  EXPECT_LT(Diff(plain, frame_, kFace), 2);
  EXPECT_LT(Diff(plain, frame_, kBackground), 2);

  {
    SCOPED_TRACE("blur");
    ASSERT_TRUE(SetEffect(true, false, false));
    const RgbaImage out = Render();
    ASSERT_EQ(out.width, kWidth);
    EXPECT_LT(Diff(out, frame_, kFace), kKept);
    EXPECT_GT(Diff(out, frame_, kBackground), kChanged);
  }
  {
    SCOPED_TRACE("replace");
    ASSERT_TRUE(SetEffect(false, true, false));
    const RgbaImage out = Render();
    ASSERT_EQ(out.width, kWidth);
    EXPECT_LT(Diff(out, frame_, kFace), kKept);
    EXPECT_LT(Diff(out, mirrored_background, kBackground), kKept);
    EXPECT_GT(Diff(out, frame_, kBackground), kChanged);
  }
  RgbaImage relit;
  {
    SCOPED_TRACE("relight");
    ASSERT_TRUE(SetEffect(false, false, true));
    relit = Render();
    ASSERT_EQ(relit.width, kWidth);
    EXPECT_GT(Diff(relit, frame_, kFace), kChanged);
  }
  {
    SCOPED_TRACE("all three");
    ASSERT_TRUE(SetEffect(true, true, true));
    const RgbaImage out = Render();
    ASSERT_EQ(out.width, kWidth);
    // The face relit as alone; behind it the replaced background, blurred.
    EXPECT_LT(Diff(out, relit, kFace), kKept);
    EXPECT_GT(Diff(out, frame_, kBackground), kChanged);
    EXPECT_LT(Diff(out, mirrored_background, kBackground),
              Diff(out, frame_, kBackground));
  }
  // Switching effects re-tuned the one graph built first, on its road,
  // with no model on the CPU.
  EXPECT_EQ(LinesContaining("Expanding effect template."), 1);
  EXPECT_EQ(LinesContaining(kNoVulkan), 0);
  EXPECT_EQ(LinesContaining("on the CPU (requested api"), 0);
}

// On the default road; thirty frames in the long cases.
TEST_F(EffectsPipelineRenderTest,
       ThreeDistinctFramesInFlightRenderAsOneAtATime) {
  ExpectTwoInFlightAsOneAtATime(3);
}

INSTANTIATE_TEST_SUITE_P(Roads, EffectsPipelineRoadTest,
                         ::testing::Values(kVulkan, kOpenGL),
                         [](const ::testing::TestParamInfo<GpuApi>& info) {
                           return info.param == kVulkan ? "Vulkan" : "OpenGl";
                         });

#endif  // ORV_RENDER_LONG_CASES

}  // namespace
}  // namespace quelvin
