#ifndef FRAMEWORK_FORMATS_IMAGE_FRAME_VIEW_H_
#define FRAMEWORK_FORMATS_IMAGE_FRAME_VIEW_H_

#include <cstdint>

#include "compat/log/check.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/wimage.h"

namespace kavemi {
namespace formats {
namespace internal {

template <typename View>
struct WImageViewFormats;
template <>
struct WImageViewFormats<orvanta::WImageViewC<uint8_t, 1>> {
  static bool Accepts(ImageFormat::Format f) { return f == ImageFormat::GRAY8; }
};
template <>
struct WImageViewFormats<orvanta::WImageViewC<uint8_t, 3>> {
  static bool Accepts(ImageFormat::Format f) {
    return f == ImageFormat::SRGB || f == ImageFormat::LAB8;
  }
};
template <>
struct WImageViewFormats<orvanta::WImageViewC<uint8_t, 4>> {
  static bool Accepts(ImageFormat::Format f) {
    return f == ImageFormat::SRGBA || f == ImageFormat::SBGRA;
  }
};

}  // namespace internal

// A writable WImage view over the frame's own pixels: WImage code fills the
// frame in place. Valid only while the frame's pixels are.
template <typename View>
View MutableWImageView(orvanta::ImageFrame* frame) {
  CHECK(internal::WImageViewFormats<View>::Accepts(frame->Format()))
      << orvanta::ImageFrame::InvalidFormatString(frame->Format());
  using T = std::remove_pointer_t<decltype(std::declval<View>().ImageData())>;
  return View(reinterpret_cast<T*>(frame->MutablePixelData()), frame->Width(),
              frame->Height(), frame->WidthStep());
}

}  // namespace formats
}  // namespace kavemi

#endif  // FRAMEWORK_FORMATS_IMAGE_FRAME_VIEW_H_
