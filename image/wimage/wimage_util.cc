/*
 * Converts an SRGB frame into a GRAY8 frame of equal size, pixel by pixel, with RgbToGrayPixel.
 */
#include "image/wimage/wimage_util.h"

namespace orvanta {

absl::Status WImageUtil::RgbToGray(const ImageFrame& rgb, ImageFrame* gray) {
  if (rgb.Format() != kavemi::ImageFormat::SRGB ||
      gray->Format() != kavemi::ImageFormat::GRAY8) {
    return absl::InvalidArgumentError("RgbToGray needs SRGB in, GRAY8 out");
  }
  if (gray->Width() != rgb.Width() || gray->Height() != rgb.Height()) {
    return absl::InvalidArgumentError("RgbToGray needs images of one size");
  }
  for (int y = 0; y < rgb.Height(); ++y) {
    // Each frame's own WidthStep is used, so padded rows work. The offset is computed in int64_t.
    const uint8_t* in = rgb.PixelData() + int64_t{y} * rgb.WidthStep();
    uint8_t* out = gray->MutablePixelData() + int64_t{y} * gray->WidthStep();
    for (int x = 0; x < rgb.Width(); ++x) {
      out[x] = RgbToGrayPixel(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
    }
  }
  return absl::OkStatus();
}

}  // namespace orvanta
