/* The effects configuration the host passes to the set-effect call. Its
 * layout is part of the library's external interface: 1068 bytes, alignment
 * 4, fixed offsets (checked below). Compiles as C and as C++. Enumerations
 * are stored as 32-bit integers; in C++ they have int32_t as underlying type
 * so that any value the host stores is a valid object of the type. */
#ifndef EFFECTS_PIPELINE_EFFECTS_EFFECTS_CONFIG_H_
#define EFFECTS_PIPELINE_EFFECTS_EFFECTS_CONFIG_H_

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define QUELVIN_ENUM(name) enum name : int32_t
#define QUELVIN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define QUELVIN_ALIGNOF(type) alignof(type)
namespace quelvin {
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#define QUELVIN_ENUM(name) enum name
#define QUELVIN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define QUELVIN_ALIGNOF(type) _Alignof(type)
#endif

typedef QUELVIN_ENUM(BlurLevel){
    kLowest = 0,
    kLight = 1,
    kMedium = 2,
    kHeavy = 3,
    kMaximum = 4,
} BlurLevel;

typedef QUELVIN_ENUM(Delegate){
    kGpu = 0,
    kStable = 1,
} Delegate;

typedef QUELVIN_ENUM(GpuApi){
    kOpenCL = 0,
    kOpenGL = 1,
    kAny = 2,
    kVulkan = 3,
} GpuApi;

/* Value 3 has no name; it prints as "unknown" and builds like kFull. */
typedef QUELVIN_ENUM(SegmentationModelType){
    kAuto = 0,
    kHd = 1,
    kFull = 2,
    kEffnet384 = 4,
} SegmentationModelType;

typedef struct EffectsConfig {
  bool relight_enabled;
  bool blur_enabled;
  bool replace_enabled;
  BlurLevel blur_level;
  Delegate segmentation_delegate;
  Delegate relighting_delegate;
  /* kVulkan selects the GPU engine road for segmentation. */
  GpuApi segmentation_gpu_api;
  GpuApi relighting_gpu_api;
  /* NUL-terminated paths. */
  char stable_delegate_settings_file[512];
  int32_t max_frames_in_flight;
  bool enable_profiling;
  /* Light position from face detection instead of a fixed one. */
  bool auto_light_pos;
  bool relight_interleave;
  bool relight_use_last_mask;
  /* The output waits until GL rendering has finished. */
  bool wait_on_render;
  SegmentationModelType segmentation_model_type;
  char background_image_asset[512];
  float light_intensity;
} EffectsConfig;

#define QUELVIN_CHECK_OFFSET(field, offset)                    \
  QUELVIN_STATIC_ASSERT(offsetof(EffectsConfig, field) == offset, \
                        "EffectsConfig." #field " must be at " #offset)
QUELVIN_STATIC_ASSERT(sizeof(EffectsConfig) == 1068,
                      "EffectsConfig must be 1068 bytes");
QUELVIN_STATIC_ASSERT(QUELVIN_ALIGNOF(EffectsConfig) == 4,
                      "EffectsConfig must be 4-byte aligned");
QUELVIN_STATIC_ASSERT(sizeof(BlurLevel) == 4 && sizeof(Delegate) == 4 &&
                          sizeof(GpuApi) == 4 &&
                          sizeof(SegmentationModelType) == 4 &&
                          sizeof(bool) == 1 && sizeof(float) == 4,
                      "EffectsConfig field sizes");
QUELVIN_CHECK_OFFSET(relight_enabled, 0);
QUELVIN_CHECK_OFFSET(blur_enabled, 1);
QUELVIN_CHECK_OFFSET(replace_enabled, 2);
QUELVIN_CHECK_OFFSET(blur_level, 4);
QUELVIN_CHECK_OFFSET(segmentation_delegate, 8);
QUELVIN_CHECK_OFFSET(relighting_delegate, 12);
QUELVIN_CHECK_OFFSET(segmentation_gpu_api, 16);
QUELVIN_CHECK_OFFSET(relighting_gpu_api, 20);
QUELVIN_CHECK_OFFSET(stable_delegate_settings_file, 24);
QUELVIN_CHECK_OFFSET(max_frames_in_flight, 536);
QUELVIN_CHECK_OFFSET(enable_profiling, 540);
QUELVIN_CHECK_OFFSET(auto_light_pos, 541);
QUELVIN_CHECK_OFFSET(relight_interleave, 542);
QUELVIN_CHECK_OFFSET(relight_use_last_mask, 543);
QUELVIN_CHECK_OFFSET(wait_on_render, 544);
QUELVIN_CHECK_OFFSET(segmentation_model_type, 548);
QUELVIN_CHECK_OFFSET(background_image_asset, 552);
QUELVIN_CHECK_OFFSET(light_intensity, 1064);
#undef QUELVIN_CHECK_OFFSET

#ifdef __cplusplus
}  // namespace quelvin
#endif
#undef QUELVIN_ENUM
#undef QUELVIN_STATIC_ASSERT
#undef QUELVIN_ALIGNOF

#endif /* EFFECTS_PIPELINE_EFFECTS_EFFECTS_CONFIG_H_ */
