#ifndef IMAGE_PROCESSING_AFFINE_GAMMA_RESIZER_FLT_H_
#define IMAGE_PROCESSING_AFFINE_GAMMA_RESIZER_FLT_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "image/processing/affine_gamma_resizer.h"

namespace image_processing {

// Single-precision accumulation, lookup tables and the horizontal plan.
class AffineGammaResizerFltBase : public AffineGammaInterface {
 public:
  // Post-sharpening strength k, clamped to [-1, 1]; 0 (or not a number)
  // means none. Fills the gamma tables on first use in the process.
  void Init(double sharpening);

 protected:
  struct ColumnSpan {
    int32_t byte_count;  // whole source pixels of the column, in bytes
    float carried;       // share of the boundary pixel beyond the column
  };

  // Sums the linear values of one source row into one value per
  // destination column and component.
  void HorizontalPass(const uint8_t* src_line, float* out) const;

  const float* to_linear_ = nullptr;
  const uint8_t* from_linear_ = nullptr;  // indexed from -8192
  float center_weight_ = 1.0f;
  float neighbor_weight_ = 0.0f;
  bool sharpen_ = false;
  float inv_dst_width_ = 0.0f;
  float inv_dst_height_ = 0.0f;
  float output_scale_ = 0.0f;
  std::vector<float> accumulator_;
  std::vector<float> carry_;
  std::vector<float> line_;  // column values of the current source row
  std::vector<float> sharpen_rows_[3];
  std::vector<ColumnSpan> spans_;
};

template <bool kUseSrgb>
class AffineGammaResizerFltImpl : public AffineGammaResizerFltBase {
 protected:
  bool InitResize(const uint8_t* src, int src_width, int src_height,
                  int src_stride, uint8_t* dst, int dst_width, int dst_height,
                  int dst_stride, bool has_alpha) override;
  bool ProcessLine(const uint8_t* src_line) override;

 private:
  void EmitRow();
  void WriteRow(int row, const float* above, const float* center,
                const float* below);
  uint8_t ToGamma(float value) const;
};

extern template class AffineGammaResizerFltImpl<false>;

}  // namespace image_processing

#endif  // IMAGE_PROCESSING_AFFINE_GAMMA_RESIZER_FLT_H_
