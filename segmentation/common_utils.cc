/*
 * Computes the size a GL pass renders at, either pinning the shorter side to a resolution or
 * scaling both sides, with each adjusted side rounded to a multiple of 4. AdjustRenderSize rejects
 * an empty source, estimates the larger side in float, calls one helper, then checks the rounded
 * result against the texture limit.
 */
#include "segmentation/common_utils.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_format.h"

namespace kavemi::nubrix {
namespace {

// Nearest multiple of 4, ties upward.
int RoundToMultipleOf4(int value) { return (value + 2) & ~3; }

}  // namespace

// Example: 1920x1080 at resolution 256 gives 1920/1080*256 = 455.1, truncated to 455 and rounded
// to 456, so the result is 456x256.
void AdjustSizeByResolution(int resolution, int* width, int* height) {
  int* larger = width;
  int* smaller = height;
  // Only the pointers swap, so the results still land in the caller's width and height.
  if (*width < *height) std::swap(larger, smaller);
  *larger = RoundToMultipleOf4(static_cast<int>(
      static_cast<float>(*larger) / static_cast<float>(*smaller) *
      static_cast<float>(resolution)));
  *smaller = resolution;
}

// Truncates before rounding: 100x50 at scale 0.33 gives 33 and 16, which round to 32 and 16.
void AdjustSizeByScale(float scale, int* width, int* height) {
  *width = RoundToMultipleOf4(static_cast<int>(*width * scale));
  *height = RoundToMultipleOf4(static_cast<int>(*height * scale));
}

absl::Status AdjustRenderSize(int resolution, float scale, float min_scale,
                              int max_texture_size, int* width, int* height) {
  if (*width <= 0 || *height <= 0) {
    return absl::InvalidArgumentError(
        absl::StrFormat("Empty frame: %dx%d.", *width, *height));
  }
  // Checked in float first, so an absurd size never overflows an int.
  const float larger = static_cast<float>(std::max(*width, *height));
  const float smaller = static_cast<float>(std::min(*width, *height));
  float scaled_larger = larger;
  if (resolution > 0) {
    scaled_larger = larger / smaller * static_cast<float>(resolution);
  } else if (scale > min_scale) {
    scaled_larger = larger * scale;
  }
  // Under the resolution rule the shorter side becomes `resolution`, so it is bounded here along
  // with the estimated larger side.
  if (resolution > max_texture_size || scaled_larger > max_texture_size) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "The render size of a %dx%d frame is beyond the maximum texture size "
        "%d.",
        *width, *height, max_texture_size));
  }
  if (resolution > 0) {
    AdjustSizeByResolution(resolution, width, height);
  } else if (scale > min_scale) {
    AdjustSizeByScale(scale, width, height);
  }
  // Rounding can still push a side up to 2 past the estimate, or down to 0: a side scaled to 1
  // rounds to (1 + 2) & ~3 = 0.
  if (*width <= 0 || *height <= 0 || *width > max_texture_size ||
      *height > max_texture_size) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "Render size %dx%d is empty or beyond the maximum texture size %d.",
        *width, *height, max_texture_size));
  }
  return absl::OkStatus();
}

}  // namespace kavemi::nubrix
