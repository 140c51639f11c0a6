#include "effects_pipeline/effects_pipeline_c.h"

extern "C" {

void* quelvin_ml_effects_CreateEffectsPipeline(void*, const char*) {
  return nullptr;
}
void quelvin_ml_effects_DeleteEffectsPipeline(void*) {}
bool quelvin_ml_effects_ProcessFrame(void*, int64_t, uint32_t, uint32_t,
                                     uint32_t) {
  return false;
}
bool quelvin_ml_effects_Wait(void*) { return false; }
bool quelvin_ml_effects_SetSegmentationMaskObserver(
    void*, void*, quelvin_ml_effects_FrameObserverCallback) {
  return false;
}
bool quelvin_ml_effects_SetRenderedImageObserver(
    void*, void*, quelvin_ml_effects_FrameObserverCallback) {
  return false;
}
void quelvin_ml_effects_SetEffect(void*,
                                  const quelvin_ml_effects_EffectsConfig*,
                                  quelvin_ml_effects_SetEffectCallback done) {
  if (done != nullptr) done(false);
}
void quelvin_ml_effects_SetLogObserver(void*,
                                       quelvin_ml_effects_LogObserverCallback) {
}

}  // extern "C"
