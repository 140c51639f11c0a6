#ifndef IMAGE_WIMAGE_WIMAGE_IO_H_
#define IMAGE_WIMAGE_WIMAGE_IO_H_

// Decoding of encoded images (JPEG, PNG, WebP) held in memory into 8-bit
// image frames.

#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "framework/formats/image_frame.h"
#include "util/jpeg/jpeg_mem.h"

namespace orvanta {

namespace wimage_io_impl {

enum ImageFormat {
  kUnknownFormat = 0,
  kJpegFormat = 1,
  kPngFormat = 2,
  kWebpFormat = 3,
};

// Sniffs the format from the leading bytes only.
ImageFormat ImageFormatFromImageData(absl::string_view data);

}  // namespace wimage_io_impl

class WImageIO {
 public:
  // Larger images are refused before any pixel memory is allocated, so that
  // a forged header cannot exhaust the host's memory.
  static constexpr int64_t kMaxDecodedPixels = jpeg::kMaxDecodedPixels;

  // Reads the size and the natural channel count (1, 2, 3 or 4) without
  // decoding the pixels.
  static absl::Status DecodeHeader(absl::string_view data, int* width,
                                   int* height, int* channels);

  // Decodes into `image` as GRAY8, SRGB or SRGBA for `channels` 1, 3 or 4:
  // colour is converted to gray, alpha dropped or made opaque as needed.
  // `image` is only replaced when the decode succeeds.
  static absl::Status DecodeImage(absl::string_view data, int channels,
                                  ImageFrame* image);
};

}  // namespace orvanta

#endif  // IMAGE_WIMAGE_WIMAGE_IO_H_
