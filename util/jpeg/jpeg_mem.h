#ifndef UTIL_JPEG_JPEG_MEM_H_
#define UTIL_JPEG_JPEG_MEM_H_

// JPEG decoding from memory with libjpeg-turbo.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "absl/flags/declare.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"

ABSL_DECLARE_FLAG(bool, fancy_upscaling);
ABSL_DECLARE_FLAG(bool, try_recover_truncated_jpeg);
ABSL_DECLARE_FLAG(bool, jpeg_output_error_messages);
ABSL_DECLARE_FLAG(int32_t, jpeg_max_size);

namespace orvanta {
namespace jpeg {

// Result of a decode that produced pixels but not all the ones asked for.
enum JPEGErrors {
  JPEGERRORS_OK = 0,
  JPEGERRORS_UNEXPECTED_END_OF_DATA = 1,
  JPEGERRORS_BAD_PARAM = 2,
};

// Images with more pixels than this are refused whatever `jpeg_max_size`
// says, so that a forged header cannot make us allocate without bound.
inline constexpr int64_t kMaxDecodedPixels = int64_t{1} << 26;

// A decode is cut off after this many scans of a progressive image: each
// scan costs a pass over the whole coefficient buffer.
inline constexpr int kMaxScans = 500;

class JPEGMem {
 public:
  // Reads the header only; `components` is the channel count libjpeg would
  // produce by default.
  static absl::Status GetImageSize(const void* data, size_t size, int* width,
                                   int* height, int* components);

  // Decodes into `dest`, which holds at least stride × height bytes of the
  // image scaled by 1/`ratio` (1, 2, 4 or 8). `components` is 1, 3 or 4
  // (RGB with opaque alpha); `stride` 0 means packed rows. Truncated data
  // fails unless `try_recover_truncated_jpeg` is set, in which case the
  // missing rows repeat the last decoded one.
  static absl::Status Uncompress(const void* data, size_t size, int ratio,
                                 int components, uint8_t* dest, int stride,
                                 int* width, int* height,
                                 int64_t* warnings = nullptr);

  // As above, into packed rows of a new buffer of the decoded size.
  static absl::StatusOr<std::unique_ptr<uint8_t[]>> Uncompress(
      const void* data, size_t size, int ratio, int components, int* width,
      int* height, int64_t* warnings = nullptr);
};

}  // namespace jpeg
}  // namespace orvanta

#endif  // UTIL_JPEG_JPEG_MEM_H_
