#ifndef IMAGE_WIMAGE_IMAGE_WIMAGE_H_
#define IMAGE_WIMAGE_IMAGE_WIMAGE_H_

// PNG decoding from memory with libpng, in two steps so that the caller can
// allocate the destination once the size is known.

#include <png.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace orvanta {
namespace image_wimage {

// State of one decode; used by one thread at a time.
struct DecodeContext {
  const uint8_t* data = nullptr;
  int32_t data_left = 0;
  png_structp png_ptr = nullptr;
  png_infop info_ptr = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int num_passes = 0;
  int color_type = 0;
  int bit_depth = 0;
  int channels = 0;
  // Source samples of at most 8 bits asked for as 16: widened after reading.
  bool need_to_synthesize_16 = false;
  bool error_condition = false;
  int warnings = 0;
};

// Reads the header of `data` and sets libpng up to produce
// `desired_num_channels` (1 to 4) samples of `desired_channel_bits` (8 or
// 16) each. On success the caller must call CommonFinishDecodePNG or
// CommonFreeDecodePNG.
absl::Status CommonInitDecodePNG(absl::string_view data,
                                 int desired_num_channels,
                                 int desired_channel_bits,
                                 DecodeContext* context);

// Reads all rows into `data`, rows `row_bytes` apart, and frees the libpng
// state whatever the outcome.
absl::Status CommonFinishDecodePNG(uint8_t* data, int row_bytes,
                                   DecodeContext* context);

// Frees the libpng state of a decode that will not be finished.
void CommonFreeDecodePNG(DecodeContext* context);

// Reports the stored size, bit depth and channel count (a palette counts 3,
// or 4 with transparency) and, if `text` is given, the text chunks as
// (key, text) pairs.
absl::Status DecodePNGHeader(
    absl::string_view data, int* width, int* height, int* channels,
    int* channel_bit_depth,
    std::vector<std::pair<std::string, std::string>>* text = nullptr);

}  // namespace image_wimage
}  // namespace orvanta

#endif  // IMAGE_WIMAGE_IMAGE_WIMAGE_H_
