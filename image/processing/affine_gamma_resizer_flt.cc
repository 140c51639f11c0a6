/*
 * Shrinks images by area averaging in single-precision linear light. Bytes map to linear values
 * through a 256-entry table. HorizontalPass collapses each source row to destination columns,
 * splitting each boundary pixel by its overlap. ProcessLine spreads the collapsed rows over
 * destination rows the same way and carries the overlapping share into the next accumulator.
 * EmitRow scales each finished row to a linear index from 0 to 8191 and maps it back through a
 * second table, optionally through a 3x3 sharpening kernel applied one row behind.
 */
#include "image/processing/affine_gamma_resizer_flt.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <mutex>

namespace image_processing {
namespace {

// Linear light in [0, 1] per 8-bit value.
float g_to_linear[256];
// 8-bit value per linear index -8192 ... 16383 (offset 8192); the guard
// ranges take the overshoot of sharpening.
constexpr int kLinearMax = 8191;
// from_linear_ points this far into g_from_linear, so negative indices stay inside the array.
constexpr int kTableOffset = 8192;
uint8_t g_from_linear[3 * 8192];
std::once_flag g_tables_once;

void FillTables() {
  // Read only here, inside call_once, so later changes to the flag do not refill the tables.
  const double gamma = AffineGammaInterface::gamma_level();
  for (int v = 0; v < 256; ++v) {
    g_to_linear[v] = static_cast<float>(std::pow(v / 255.0, gamma));
  }
  for (int i = -kTableOffset; i < 2 * kTableOffset; ++i) {
    uint8_t value;
    if (i < 0) {
      value = 0;
    } else if (i > kLinearMax) {
      value = 255;
    } else {
      const double a =
          std::pow(static_cast<double>(i) / kLinearMax, 1.0 / gamma);
      // Index 0 maps to 0 and index 8191 maps to 255.
      value = a >= 1.0 ? 255 : static_cast<uint8_t>(std::lround(a * 255.0));
    }
    g_from_linear[i + kTableOffset] = value;
  }
}

// Sets round-to-nearest for its lifetime; restores the previous mode.
class RoundToNearest {
 public:
  RoundToNearest() : previous_(std::fegetround()) {
    // ToGamma relies on lrint rounding to nearest; ok_ reports whether that mode could be set.
    ok_ = std::fesetround(FE_TONEAREST) == 0;
  }
  ~RoundToNearest() { std::fesetround(previous_); }
  bool ok() const { return ok_; }

 private:
  int previous_;
  bool ok_;
};

}  // namespace

// Centre weight k + 1 and four neighbour weights of k / 4 sum to 1, so flat areas keep their
// value. For k = 0.5 the weights are 1.5 and 0.125; negative k blurs.
void AffineGammaResizerFltBase::Init(double sharpening) {
  // Not a number means no sharpening.
  const double k = std::isnan(sharpening) ? 0.0
                                          : std::clamp(sharpening, -1.0, 1.0);
  center_weight_ = static_cast<float>(k + 1);
  neighbor_weight_ = static_cast<float>(k * 0.25);
  // Filled once per process, thread-safely; every instance then reads the same tables.
  std::call_once(g_tables_once, FillTables);
  to_linear_ = g_to_linear;
  from_linear_ = g_from_linear + kTableOffset;
}

void AffineGammaResizerFltBase::HorizontalPass(const uint8_t* src_line,
                                               float* out) const {
  const int bpp = bytes_per_pixel_;
  const int src_width = src_width_;
  const int dst_width = dst_width_;
  float carry[4] = {0, 0, 0, 0};
  const uint8_t* pixel = src_line;
  int remainder = 0;
  // Each source pixel is dst_width units wide and each column is src_width units wide; the pixel
  // straddling a column's right edge is split between that column and the next.
  for (int j = 0; j < dst_width; ++j) {
    float sum[4] = {carry[0], carry[1], carry[2], carry[3]};
    float carried;
    if (!spans_.empty()) {
      const ColumnSpan& span = spans_[j];
      const uint8_t* end = pixel + span.byte_count;
      for (; pixel < end; pixel += bpp) {
        for (int c = 0; c < bpp; ++c) sum[c] += to_linear_[pixel[c]];
      }
      carried = span.carried;
    } else {
      // For 3 to 2 columns: in column 0, e = 1 adds pixel 0 and ends at -1, so carried = 0.5
      // splits pixel 1. In column 1, e = 3 - 1 - 2 = 0 adds nothing, leaving half of pixel 1 plus
      // all of pixel 2.
      int e = src_width + remainder - dst_width;
      while (e > 0) {
        for (int c = 0; c < bpp; ++c) sum[c] += to_linear_[pixel[c]];
        pixel += bpp;
        e -= dst_width;
      }
      carried = -e * inv_dst_width_;
      remainder = e;
    }
    // The boundary pixel: its share inside the column here, the rest
    // carried into the next column.
    for (int c = 0; c < bpp; ++c) {
      const float boundary = to_linear_[pixel[c]];
      const float beyond = carried * boundary;
      out[j * bpp + c] = sum[c] + (boundary - beyond);
      carry[c] = beyond;
    }
    // The boundary pixel is always consumed. With carried 0 it falls wholly in this column, as in
    // every column of an equal-size resize.
    pixel += bpp;
  }
}

template <bool kUseSrgb>
bool AffineGammaResizerFltImpl<kUseSrgb>::InitResize(
    const uint8_t* src, int src_width, int src_height, int src_stride,
    uint8_t* dst, int dst_width, int dst_height, int dst_stride,
    bool has_alpha) {
  if (!this->InitParams(src, src_width, src_height, src_stride, dst, dst_width,
                        dst_height, dst_stride, has_alpha)) {
    return false;
  }
  this->use_srgb_ = kUseSrgb;
  inv_dst_width_ = 1.0f / dst_width;
  inv_dst_height_ = 1.0f / dst_height;
  // Divides each sum by one output pixel's area in source pixels and maps linear 1.0 to index
  // 8191. For 3x3 to 2x2 the scale is 4 * 8191 / 9, so a full block of weight 2.25 becomes 8191.
  output_scale_ = static_cast<float>(
      static_cast<double>(int64_t{dst_width} * dst_height) * 8191.0 /
      static_cast<double>(int64_t{src_width} * src_height));
  const size_t row_size = static_cast<size_t>(dst_width) * bytes_per_pixel_;
  // Reassigned on each run, so no sums survive from a previous image.
  accumulator_.assign(row_size, 0.0f);
  carry_.assign(row_size, 0.0f);
  line_.assign(row_size, 0.0f);
  // The kernel needs at least two rows and two columns. Otherwise, or with k = 0, rows go straight
  // through ToGamma.
  sharpen_ = dst_width >= 2 && dst_height >= 2 && neighbor_weight_ != 0.0f;
  for (auto& row : sharpen_rows_) {
    if (sharpen_) {
      row.assign(row_size, 0.0f);
    } else {
      row.clear();
    }
  }
  spans_.clear();
  // Spans are precomputed only for reductions beyond 4:1, for example 40 to 8 but not 40 to 11.
  if (dst_width < src_width / 4) {
    spans_.resize(dst_width);
    int s = 0;
    for (int j = 0; j < dst_width; ++j) {
      // s lies in (-dst_width, 0] and is minus the units of the previous boundary pixel already
      // used. For 40 to 8, whole = 39 / 8 = 4 and s stays 0, so each column takes 4 pixels plus an
      // unsplit fifth.
      const int whole = (s + src_width - 1) / dst_width;
      spans_[j].byte_count = whole * bytes_per_pixel_;
      s = s + src_width - (whole + 1) * dst_width;
      spans_[j].carried = -s * inv_dst_width_;
    }
  }
  return true;
}

template <bool kUseSrgb>
bool AffineGammaResizerFltImpl<kUseSrgb>::ProcessLine(
    const uint8_t* src_line) {
  // Rows beyond the last output are ignored and still report done.
  if (rows_written_ >= dst_height_) return true;
  // Held for the whole line so every ToGamma in EmitRow rounds to nearest; the previous mode
  // returns at scope exit.
  RoundToNearest rounding;
  if (!rounding.ok()) return false;
  const size_t row_size = accumulator_.size();
  std::vector<float>& values = line_;
  HorizontalPass(src_line, values.data());
  // For 3 to 2 rows the budget goes 3 to 1 after row 0, which is added whole. Row 1 reaches -1, so
  // half of it finishes output row 0. Row 2 reaches 0 and completes output row 1 as half of row 1
  // plus row 2.
  remaining_units_ -= dst_height_;
  if (remaining_units_ > 0) {
    for (size_t i = 0; i < row_size; ++i) accumulator_[i] += values[i];
  } else {
    const float g = -remaining_units_ * inv_dst_height_;
    remaining_units_ += src_height_;
    for (size_t i = 0; i < row_size; ++i) {
      const float next = g * values[i];
      // Assigned rather than added, because after EmitRow's swap carry_ holds the stale previous
      // accumulator.
      carry_[i] = next;
      accumulator_[i] += values[i] - next;
    }
    EmitRow();
  }
  return rows_written_ == dst_height_;
}

template <bool kUseSrgb>
uint8_t AffineGammaResizerFltImpl<kUseSrgb>::ToGamma(float value) const {
  // ProcessLine's RoundToNearest guarantees that lrint rounds to nearest here.
  long index = std::lrint(value);
  // Only a degenerate input leaves the table; clamp rather than read past it.
  index = std::clamp(index, -8192L, 16383L);
  return from_linear_[index];
}

template <bool kUseSrgb>
void AffineGammaResizerFltImpl<kUseSrgb>::WriteRow(int row, const float* above,
                                                  const float* center,
                                                  const float* below) {
  uint8_t* out = dst_ + static_cast<int64_t>(row) * dst_stride_;
  const int bpp = bytes_per_pixel_;
  const int n = dst_width_ * bpp;
  for (int i = 0; i < n; ++i) {
    const float c = center[i];
    // At the left and right edges a missing neighbour takes the centre value, keeping the kernel's
    // unit sum.
    const float left = i >= bpp ? center[i - bpp] : c;
    const float right = i + bpp < n ? center[i + bpp] : c;
    out[i] = ToGamma(center_weight_ * c -
                     neighbor_weight_ * (left + right + above[i] + below[i]));
  }
}

template <bool kUseSrgb>
void AffineGammaResizerFltImpl<kUseSrgb>::EmitRow() {
  const size_t row_size = accumulator_.size();
  if (!sharpen_) {
    uint8_t* out = dst_ + static_cast<int64_t>(rows_written_) * dst_stride_;
    for (size_t i = 0; i < row_size; ++i) {
      out[i] = ToGamma(output_scale_ * accumulator_[i]);
    }
  } else {
    // Ring: [0] two rows back, [1] the previous row, [2] the newest.
    std::vector<float>& newest = sharpen_rows_[2];
    for (size_t i = 0; i < row_size; ++i) {
      newest[i] = output_scale_ * accumulator_[i];
    }
    // Sharpened output lags one row because each row needs the row below it. The call for the last
    // row writes two rows.
    const int r = rows_written_;
    if (r >= 1) {
      // The first row has no row above, so it stands in for itself.
      const float* above =
          r - 1 == 0 ? sharpen_rows_[1].data() : sharpen_rows_[0].data();
      WriteRow(r - 1, above, sharpen_rows_[1].data(), newest.data());
    }
    if (r + 1 == dst_height_) {
      WriteRow(r, sharpen_rows_[1].data(), newest.data(), newest.data());
    }
    // The previous row becomes two back and the newest becomes previous; the oldest buffer is
    // reused as the next newest.
    std::swap(sharpen_rows_[0], sharpen_rows_[1]);
    std::swap(sharpen_rows_[1], sharpen_rows_[2]);
  }
  // The carried share becomes the next accumulator.
  std::swap(accumulator_, carry_);
  ++rows_written_;
}

template class AffineGammaResizerFltImpl<false>;

}  // namespace image_processing
