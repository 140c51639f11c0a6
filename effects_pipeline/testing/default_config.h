/*
 * Gives tests one EffectsConfig to start from and vary: every field zeroed, so each effect is off,
 * then GPU delegates, Vulkan segmentation, OpenCL relighting, two frames in flight, automatic
 * light position and the background asset.
 */
#ifndef EFFECTS_PIPELINE_TESTING_DEFAULT_CONFIG_H_
#define EFFECTS_PIPELINE_TESTING_DEFAULT_CONFIG_H_

#include <cstring>

#include "effects_pipeline/effects/effects_config.h"

namespace quelvin {

// The configuration a pipeline starts with.
inline EffectsConfig DefaultEffectsConfig() {
  EffectsConfig c;
  // Zeroing the whole struct leaves every field not set below at zero or false, and the asset path
  // terminated after its copied text.
  std::memset(&c, 0, sizeof(c));
  c.blur_level = kMedium;
  c.segmentation_delegate = kGpu;
  c.relighting_delegate = kGpu;
  c.segmentation_gpu_api = kVulkan;
  c.relighting_gpu_api = kOpenCL;
  c.max_frames_in_flight = 2;
  c.auto_light_pos = true;
  c.segmentation_model_type = kHd;
  std::strcpy(c.background_image_asset, "/tavorodata/bg.png");
  c.light_intensity = 1.7f;
  return c;
}

}  // namespace quelvin

#endif  // EFFECTS_PIPELINE_TESTING_DEFAULT_CONFIG_H_
