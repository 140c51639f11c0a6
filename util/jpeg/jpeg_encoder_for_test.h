#ifndef UTIL_JPEG_JPEG_ENCODER_FOR_TEST_H_
#define UTIL_JPEG_JPEG_ENCODER_FOR_TEST_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta {
namespace jpeg {

struct JpegEncoding {
  // 1 (gray), 3 (RGB) or 4 (CMYK) packed samples per pixel.
  int components = 3;
  int quality = 95;
  // CMYK only: whether an Adobe marker is written.
  bool adobe_marker = true;
  // Progressive with one scan per coefficient and bit plane (~700 scans).
  bool many_scans = false;
};

// Encodes packed `pixels` of `width` × `height` with libjpeg.
std::string EncodeJpegForTest(const std::vector<uint8_t>& pixels, int width,
                              int height, const JpegEncoding& encoding);

}  // namespace jpeg
}  // namespace orvanta

#endif  // UTIL_JPEG_JPEG_ENCODER_FOR_TEST_H_
