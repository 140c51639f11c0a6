#ifndef EFFECT_CALCULATORS_IMAGE_FILE_UTIL_H_
#define EFFECT_CALCULATORS_IMAGE_FILE_UTIL_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "framework/formats/image_frame.h"

namespace kavemi {

// Reads the JPEG, PNG or WebP resource at `path` into `image_frame` as
// GRAY8, SRGB or SRGBA (1, 3 or 4 channels; grey with alpha is refused).
// `premultiply_alpha` applies to 4-channel images only.
absl::Status LoadImage(const std::string& path, bool premultiply_alpha,
                       bool flip_vertically, orvanta::ImageFrame* image_frame,
                       int alignment_boundary);

// The same for the contents of an image file already read.
absl::Status DecodeImageFile(absl::string_view image_file_contents,
                             bool premultiply_alpha, bool flip_vertically,
                             orvanta::ImageFrame* image_frame,
                             int alignment_boundary);

// Decodes an N-channel image (N = 1, 3 or 4) into `image_frame`.
template <int N>
absl::Status Read(absl::string_view image_file_contents,
                  orvanta::ImageFrame* image_frame, int alignment_boundary);

// Reverses the row order in place.
absl::Status FlipVertical(orvanta::ImageFrame* image_frame);

// c = floor(c * a / 255) for R, G and B of an SRGBA frame, in place.
absl::Status PremultiplyAlpha(orvanta::ImageFrame* image_frame);

}  // namespace kavemi

#endif  // EFFECT_CALCULATORS_IMAGE_FILE_UTIL_H_
