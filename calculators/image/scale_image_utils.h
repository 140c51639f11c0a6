#ifndef CALCULATORS_IMAGE_SCALE_IMAGE_UTILS_H_
#define CALCULATORS_IMAGE_SCALE_IMAGE_UTILS_H_

#include <string>

#include "absl/status/status.h"

namespace orvanta {
namespace scale_image {

// The crop window that brings the image's width/height ratio into
// [min_aspect_ratio, max_aspect_ratio], centred. Ratios are texts
// "numerator/denominator"; an empty text is no bound; a text without "/" is
// an invalid-argument error.
absl::Status FindCropDimensions(int input_width, int input_height,
                                const std::string& min_aspect_ratio,
                                const std::string& max_aspect_ratio,
                                int* crop_width, int* crop_height,
                                int* col_start, int* row_start);

// The output size for an input (the crop window) of that size under the
// target options. Sides come out even (or 1) when the aspect ratio is kept,
// multiples of `scale_to_multiple_of` otherwise.
absl::Status FindOutputDimensions(int input_width, int input_height,
                                  int target_width, int target_height,
                                  int target_max_area,
                                  bool preserve_aspect_ratio,
                                  int scale_to_multiple_of, int* output_width,
                                  int* output_height);

// Checks that a ratio text can be read: empty, or with a "/".
absl::Status ValidateRatio(const std::string& ratio);

}  // namespace scale_image
}  // namespace orvanta

#endif  // CALCULATORS_IMAGE_SCALE_IMAGE_UTILS_H_
