/*
 * Encodes packed test pixels into an in-memory JPEG with libjpeg. It sets up gray, RGB or CMYK
 * input, CMYK with or without an Adobe marker, and optionally a scan script of many progressive
 * scans. Rows are then written straight from the pixel vector, and the result is returned as a
 * string. The library's standard error handler is used, which exits the process on error.
 */
#include "util/jpeg/jpeg_encoder_for_test.h"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace orvanta {
namespace jpeg {

std::string EncodeJpegForTest(const std::vector<uint8_t>& pixels, int width,
                              int height, const JpegEncoding& encoding) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // libjpeg allocates `out` with malloc during compression; it is copied and freed at the end.
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = encoding.components;
  // Any count other than 1 or 4 is treated as RGB.
  cinfo.in_color_space = encoding.components == 1   ? JCS_GRAYSCALE
                         : encoding.components == 4 ? JCS_CMYK
                                                    : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, encoding.quality, TRUE);
  if (encoding.components == 4) {
    jpeg_set_colorspace(&cinfo, JCS_CMYK);
    // Only CMYK output sets write_Adobe_marker, so tests can produce CMYK files with and without
    // the marker.
    cinfo.write_Adobe_marker = encoding.adobe_marker;
  }
  std::vector<jpeg_scan_info> scans;
  if (encoding.many_scans) {
    // Every component gets its DC scan, then each AC coefficient is sent
    // from bit plane 10 down to 0, one scan per plane.
    for (int c = 0; c < encoding.components; ++c) {
      // A DC-only scan (Ss = Se = 0) at full precision for component c.
      scans.push_back({1, {c}, 0, 0, 0, 0});
      for (int k = 1; k < 64; ++k) {
        // Coefficient k is first sent with its low 10 bits dropped (Al = 10). Each refinement
        // below then adds one bit, with Ah = al + 1 and Al = al. That makes 1 + 63 * 11 = 694
        // scans per component.
        scans.push_back({1, {c}, k, k, 0, 10});
        for (int al = 9; al >= 0; --al) {
          scans.push_back({1, {c}, k, k, al + 1, al});
        }
      }
    }
    // `scans` must outlive compression, which finishes before the function returns.
    cinfo.scan_info = scans.data();
    cinfo.num_scans = static_cast<int>(scans.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  const int row_bytes = width * encoding.components;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is non-const, and each row starts width * components bytes after the
    // previous one.
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() +
                                        cinfo.next_scanline * row_bytes);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string encoded(reinterpret_cast<char*>(out), out_size);
  std::free(out);
  return encoded;
}

}  // namespace jpeg
}  // namespace orvanta
