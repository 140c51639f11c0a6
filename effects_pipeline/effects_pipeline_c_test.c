/* The public header on its own, compiled as C: the types and the eight
 * functions as a C host sees them. */
#include "effects_pipeline/effects_pipeline_c.h"

/* These empty callbacks exist only so their addresses can be assigned to the header's callback
   types under C rules. The (void) casts keep unused parameters quiet. */
static void OnFrame(void* context, int64_t timestamp_us, uint32_t texture,
                    uint32_t width, uint32_t height) {
  (void)context;
  (void)timestamp_us;
  (void)texture;
  (void)width;
  (void)height;
}
static void OnEffectSet(bool success) { (void)success; }
static void OnLog(quelvin_ml_effects_LogSeverity severity, const char* message,
                  size_t length) {
  (void)severity;
  (void)message;
  (void)length;
}

/* Returns 8, the number of table entries, when every value check passes, and 0 when any fails. */
size_t CEffectsPipelineHeaderFunctions(void) {
  /* Each header function must convert to the pointer type in the same position. A signature that
     drifts makes an initializer incompatible, which the C compiler diagnoses. */
  const struct {
    void* (*create)(void*, const char*);
    void (*destroy)(void*);
    bool (*process_frame)(void*, int64_t, uint32_t, uint32_t, uint32_t);
    bool (*wait)(void*);
    bool (*set_mask_observer)(void*, void*,
                              quelvin_ml_effects_FrameObserverCallback);
    bool (*set_rendered_observer)(void*, void*,
                                  quelvin_ml_effects_FrameObserverCallback);
    /* Uses the bare EffectsConfig name, which the header typedefs for C. */
    void (*set_effect)(void*, const EffectsConfig*,
                       quelvin_ml_effects_SetEffectCallback);
    void (*set_log_observer)(void*, quelvin_ml_effects_LogObserverCallback);
  } functions = {
      quelvin_ml_effects_CreateEffectsPipeline,
      quelvin_ml_effects_DeleteEffectsPipeline,
      quelvin_ml_effects_ProcessFrame,
      quelvin_ml_effects_Wait,
      quelvin_ml_effects_SetSegmentationMaskObserver,
      quelvin_ml_effects_SetRenderedImageObserver,
      quelvin_ml_effects_SetEffect,
      quelvin_ml_effects_SetLogObserver,
  };
  const quelvin_ml_effects_FrameObserverCallback frame = OnFrame;
  const quelvin_ml_effects_SetEffectCallback set = OnEffectSet;
  const quelvin_ml_effects_LogObserverCallback log = OnLog;
  const GlImageFrame image = {1, 2, 3};
  /* 0+1+2+3 = 6, so the sum checks the fixed enumerator values. */
  const int severities =
      QUELVIN_ML_EFFECTS_LOG_INFO + QUELVIN_ML_EFFECTS_LOG_WARNING +
      QUELVIN_ML_EFFECTS_LOG_ERROR + QUELVIN_ML_EFFECTS_LOG_FATAL;
  if (frame == NULL || set == NULL || log == NULL || image.height != 3 ||
      severities != 6 ||
      sizeof(quelvin_ml_effects_LogSeverity) != sizeof(int)) {
    return 0;
  }
  return sizeof(functions) / sizeof(functions.create);
}
