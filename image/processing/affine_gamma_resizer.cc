/*
 * Holds the shared front end of the shrinking resizers. InitParams records and checks the geometry
 * and resets the row counters and the vertical budget for each run. Resize then feeds source rows
 * one at a time to the subclass's ProcessLine. The float subclass calls InitParams from its
 * InitResize.
 */
#include "image/processing/affine_gamma_resizer.h"

#include "base/commandlineflags.h"

DEFINE_V1_FLAG(double, double, affine_gamma_level, 1.6,
               "Gamma level to apply in the AffineGamma resizer."
               "Values can be any positive value  but usually range"
               "from 1.0 to 3.0. Default is 1.6. ");

namespace image_processing {

// Read on every call, but the float resizer copies it into its tables only once per process.
double AffineGammaInterface::gamma_level() { return FLAGS_affine_gamma_level; }

bool AffineGammaInterface::InitParams(const uint8_t* src, int src_width,
                                      int src_height, int src_stride,
                                      uint8_t* dst, int dst_width,
                                      int dst_height, int dst_stride,
                                      bool has_alpha) {
  (void)src;
  src_width_ = src_width;
  src_height_ = src_height;
  dst_width_ = dst_width;
  dst_height_ = dst_height;
  dst_stride_ = dst_stride;
  // RGB or RGBA interleaved; both stride checks below use this pixel width.
  bytes_per_pixel_ = 3 + (has_alpha ? 1 : 0);
  dst_ = dst;
  rows_to_write_ = dst_height;
  rows_written_ = 0;
  // Vertical budget in units: each source row spends dst_height and each destination row needs
  // src_height.
  remaining_units_ = src_height;
  // 64-bit products keep width times bytes per pixel from overflowing int. Equal sizes are
  // allowed, so 7x5 to 7x5 passes.
  return src_width > 0 && src_height > 0 && dst_width > 0 && dst_height > 0 &&
         static_cast<int64_t>(dst_stride) >=
             static_cast<int64_t>(dst_width) * bytes_per_pixel_ &&
         static_cast<int64_t>(src_stride) >=
             static_cast<int64_t>(src_width) * bytes_per_pixel_ &&
         dst != nullptr && src_width >= dst_width && src_height >= dst_height;
}

bool AffineGammaInterface::Resize(const uint8_t* src, int src_width,
                                  int src_height, int src_stride, uint8_t* dst,
                                  int dst_width, int dst_height, int dst_stride,
                                  bool has_alpha) {
  if (src == nullptr ||
      !InitResize(src, src_width, src_height, src_stride, dst, dst_width,
                  dst_height, dst_stride, has_alpha)) {
    return false;
  }
  bool done = false;
  // ProcessLine returns false both while rows remain and when it cannot set the rounding mode, so
  // the loop runs on; Resize is true only once the final destination row is written.
  for (int y = 0; y < src_height && !done; ++y) {
    done = ProcessLine(src + static_cast<int64_t>(y) * src_stride);
  }
  return done;
}

}  // namespace image_processing
