#ifndef SEGMENTATION_COMMON_UTILS_H_
#define SEGMENTATION_COMMON_UTILS_H_

#include "absl/status/status.h"

namespace kavemi::nubrix {

// Sets the shorter side (the height when both are equal) to `resolution`
// and scales the other to keep the aspect ratio, rounded to a multiple of 4.
void AdjustSizeByResolution(int resolution, int* width, int* height);

// Scales both sides by `scale`, each rounded to a multiple of 4.
void AdjustSizeByScale(float scale, int* width, int* height);

// The render size of a GL pass: `width` x `height` through the resolution
// rule when `resolution` > 0, else through the scale rule when `scale` >
// `min_scale`, else unchanged. Fails, before anything divides by a side, on
// an empty source, and on a result that is empty or beyond
// `max_texture_size`.
absl::Status AdjustRenderSize(int resolution, float scale, float min_scale,
                              int max_texture_size, int* width, int* height);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_COMMON_UTILS_H_
