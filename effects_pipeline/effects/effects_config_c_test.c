/* Compiles the configuration header as C (its static assertions run here
 * too) and fills a configuration the way a C host would. */
#include <string.h>

#include "effects_pipeline/effects/effects_config.h"

size_t CEffectsConfigSize(void) { return sizeof(EffectsConfig); }

void CFillEffectsConfig(EffectsConfig* config) {
  memset(config, 0, sizeof(*config));
  config->relight_enabled = true;
  config->replace_enabled = true;
  config->blur_level = kHeavy;
  config->segmentation_delegate = kStable;
  config->relighting_delegate = kGpu;
  config->segmentation_gpu_api = kAny;
  config->relighting_gpu_api = kOpenGL;
  strcpy(config->stable_delegate_settings_file, "/run/camera/stable.json");
  config->max_frames_in_flight = 3;
  config->auto_light_pos = true;
  config->wait_on_render = true;
  config->segmentation_model_type = kEffnet384;
  strcpy(config->background_image_asset, "/run/camera/beach.png");
  config->light_intensity = 0.25f;
}
