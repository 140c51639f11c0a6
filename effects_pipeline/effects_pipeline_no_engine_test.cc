// A host process in which the GPU engine's back end finds no Vulkan library:
// pipelines are made without a Vulkan service, segmentation takes the GL
// road and frames render. A program of its own, as a failed load of the
// back end is never retried in a process.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "effects_pipeline/effects_pipeline_c.h"
#include "effects_pipeline/testing/default_config.h"
#include "effects_pipeline/testing/effects_host.h"
#include "effects_pipeline/testing/host_recorder.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"

namespace {

using ::quelvin::testing::Observer;
using ::quelvin::testing::Recorder;
using ::testing::Contains;

TEST(EffectsPipelineNoEngineTest, GlRoadRendersWithoutTheEngine) {
  sorvane::pelkar::SetPelkarVulkanLoaderForTesting(
      [] { return absl::UnavailableError("Can not load libVulkan.so"); });
  quelvin::testing::EglHost host;
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.MakeCurrent());
  // The first pipeline's observer hears the second one's creation.
  void* first = quelvin_ml_effects_CreateEffectsPipeline(host.context(), "");
  ASSERT_NE(first, nullptr);
  quelvin_ml_effects_SetLogObserver(first, quelvin::testing::RecordLog);
  void* pipeline = quelvin_ml_effects_CreateEffectsPipeline(host.context(), "");
  ASSERT_NE(pipeline, nullptr);
  EXPECT_THAT(Recorder::Get().Lines(QUELVIN_ML_EFFECTS_LOG_WARNING),
              Contains("EnablePelkarSupportInBuilder didn't work"));

  Observer observer;
  ASSERT_TRUE(quelvin_ml_effects_SetRenderedImageObserver(pipeline, &observer,
                                                          Observer::OnFrame));
  quelvin::EffectsConfig config = quelvin::DefaultEffectsConfig();
  config.blur_enabled = true;
  ASSERT_TRUE(quelvin::testing::SetEffectAndWait(pipeline, config));
  EXPECT_THAT(Recorder::Get().Lines(QUELVIN_ML_EFFECTS_LOG_WARNING),
              Contains("Vulkan segmentation is not available. Switching to "
                       "the GL road. The pipeline has no Vulkan service."));
  constexpr int kWidth = 320;
  constexpr int kHeight = 180;
  quelvin::testing::RgbaImage image;
  image.width = kWidth;
  image.height = kHeight;
  image.pixels.assign(static_cast<size_t>(kWidth) * kHeight * 4, 128);
  const GLuint texture = quelvin::testing::MakeTexture(image);
  ASSERT_NE(texture, 0u);
  for (int64_t t = 1; t <= 3; ++t) {
    EXPECT_TRUE(quelvin_ml_effects_ProcessFrame(pipeline, t * 33333, texture,
                                                kWidth, kHeight));
    EXPECT_TRUE(quelvin_ml_effects_Wait(pipeline));
  }
  EXPECT_TRUE(observer.WaitFrames(3));
  EXPECT_THAT(Recorder::Get().Lines(QUELVIN_ML_EFFECTS_LOG_ERROR),
              ::testing::IsEmpty());
  quelvin_ml_effects_DeleteEffectsPipeline(pipeline);
  quelvin_ml_effects_DeleteEffectsPipeline(first);
  glDeleteTextures(1, &texture);
}

}  // namespace
