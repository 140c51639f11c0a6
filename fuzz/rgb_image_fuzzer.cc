// Raw RGB pixels through the annotator's C interface with fuzzed width,
// height and line stride. Input: width, height and stride as little-endian
// int32, then pixel bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/annotator.h"
#include "fuzz/quiet_logs.h"
#include "image_search/image_content_annotator_c.h"

namespace {

// The largest pixel buffer the harness builds. A host that declares more
// also passes that much memory; inputs beyond it are skipped rather than
// letting the harness itself allocate without bound.
constexpr int64_t kMaxPixelBytes = int64_t{1} << 24;

int32_t ReadInt32(const uint8_t* p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | p[i];
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  orvanta::fuzz::Annotator();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const int32_t width = ReadInt32(data);
  const int32_t height = ReadInt32(data + 4);
  const int32_t stride = ReadInt32(data + 8);
  const uint8_t* pixels = data + 12;
  const size_t pixel_bytes = size - 12;
  // The bytes the documented layout covers: `height` rows `stride` apart,
  // the last one `width` pixels long. Sizes outside that layout describe no
  // buffer; the annotator must refuse them without reading.
  int64_t extent = 0;
  if (width > 0 && height > 0 && int64_t{stride} >= 3 * int64_t{width}) {
    extent = (int64_t{height} - 1) * stride + 3 * int64_t{width};
    if (extent > kMaxPixelBytes) return 0;
  }
  // Exactly the extent, so any read past it is caught; the fuzzed bytes
  // repeat to fill it.
  const size_t buffer_size =
      extent > 0 ? static_cast<size_t>(extent) : pixel_bytes;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_size]);
  for (size_t at = 0; at < buffer_size;) {
    const size_t n =
        std::min(buffer_size - at, std::max<size_t>(pixel_bytes, 1));
    if (pixel_bytes == 0) {
      std::memset(buffer.get() + at, 0, n);
    } else {
      std::memcpy(buffer.get() + at, pixels, n);
    }
    at += n;
  }
  void* output = nullptr;
  int output_size = 0;
  if (AnnotateImage(orvanta::fuzz::Annotator(), buffer.get(), width, height,
                    stride, &output, &output_size)) {
    orvanta::fuzz::Release(output);
  }
  return 0;
}
