#ifndef IMAGE_WIMAGE_WIMAGE_UTIL_H_
#define IMAGE_WIMAGE_WIMAGE_UTIL_H_

#include <cmath>
#include <cstdint>

#include "absl/status/status.h"
#include "framework/formats/image_frame.h"

namespace orvanta {

class WImageUtil {
 public:
  // Rec. 601 luma, rounded. The multiply-adds are fused and in this order
  // so that every decoder gives the same grays for the same colours.
  static uint8_t RgbToGrayPixel(uint8_t r, uint8_t g, uint8_t b) {
    float t = g * 0.587f;
    t = std::fma(static_cast<float>(r), 0.299f, t);
    t = std::fma(static_cast<float>(b), 0.114f, t);
    return static_cast<uint8_t>(t + 0.5f);
  }

  // `rgb` is SRGB; `gray` is GRAY8 of the same size.
  static absl::Status RgbToGray(const ImageFrame& rgb, ImageFrame* gray);
};

}  // namespace orvanta

#endif  // IMAGE_WIMAGE_WIMAGE_UTIL_H_
