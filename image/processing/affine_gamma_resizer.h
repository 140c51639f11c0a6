#ifndef IMAGE_PROCESSING_AFFINE_GAMMA_RESIZER_H_
#define IMAGE_PROCESSING_AFFINE_GAMMA_RESIZER_H_

#include <cstdint>

namespace image_processing {

// Shrinks an 8-bit interleaved image (3 bytes per pixel, or 4 with alpha)
// by exact area averaging in gamma-linearised light (gamma from the flag
// "affine_gamma_level"), one source row at a time. Never enlarges. An
// instance is used by one thread at a time; the gamma tables are shared.
class AffineGammaInterface {
 public:
  virtual ~AffineGammaInterface() = default;

  // Shrinks src into dst; false (dst untouched) on invalid geometry.
  bool Resize(const uint8_t* src, int src_width, int src_height,
              int src_stride, uint8_t* dst, int dst_width, int dst_height,
              int dst_stride, bool has_alpha);
  // Stores the geometry; true when it is valid for shrinking.
  bool InitParams(const uint8_t* src, int src_width, int src_height,
                  int src_stride, uint8_t* dst, int dst_width, int dst_height,
                  int dst_stride, bool has_alpha);
  bool use_srgb() const { return use_srgb_; }
  // The process-wide gamma, the flag's value.
  static double gamma_level();

 protected:
  virtual bool InitResize(const uint8_t* src, int src_width, int src_height,
                          int src_stride, uint8_t* dst, int dst_width,
                          int dst_height, int dst_stride, bool has_alpha) = 0;
  // Consumes one source row; true once every destination row is written.
  virtual bool ProcessLine(const uint8_t* src_line) = 0;

  int src_width_ = 0;
  int src_height_ = 0;
  int dst_width_ = 0;
  int dst_height_ = 0;
  int dst_stride_ = 0;
  int bytes_per_pixel_ = 3;
  uint8_t* dst_ = nullptr;  // borrowed, for the current Resize
  int rows_to_write_ = 0;
  int rows_written_ = 0;
  int remaining_units_ = 0;
  bool use_srgb_ = false;
};

}  // namespace image_processing

#endif  // IMAGE_PROCESSING_AFFINE_GAMMA_RESIZER_H_
