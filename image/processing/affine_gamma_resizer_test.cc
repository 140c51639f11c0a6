/*
 * Tests the float shrinker against closed-form area averages in linear light. The helpers mirror
 * the resizer's tables with gamma 1.6, the flag's default. Shrink fills the destination with 7
 * beforehand, so any byte left unwritten shows up.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "image/processing/affine_gamma_resizer_flt.h"

namespace image_processing {
namespace {

using Resizer = AffineGammaResizerFltImpl<false>;

// Tightly packed RGB rows.
std::vector<uint8_t> Image(int width, int height, uint8_t (*pixel)(int, int)) {
  std::vector<uint8_t> data(width * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) data[(y * width + x) * 3 + c] = pixel(x, y);
    }
  }
  return data;
}

// Gamma rounds to the 8191-step index before the inverse power, as the table lookup does, so
// expected values round like the resizer's.
double Linear(int v) { return std::pow(v / 255.0, 1.6); }
int Gamma(double linear) {
  const long i = std::lrint(linear * 8191);
  return static_cast<int>(std::lround(std::pow(i / 8191.0, 1 / 1.6) * 255));
}

std::vector<uint8_t> Shrink(const std::vector<uint8_t>& src, int w, int h,
                            int dst_w, int dst_h, double sharpening = 0) {
  Resizer resizer;
  resizer.Init(sharpening);
  std::vector<uint8_t> dst(dst_w * dst_h * 3, 7);
  EXPECT_TRUE(resizer.Resize(src.data(), w, h, w * 3, dst.data(), dst_w,
                             dst_h, dst_w * 3, false));
  return dst;
}

TEST(AffineGammaResizerTest, EqualSizeIsIdentity) {
  const auto src = Image(7, 5, [](int x, int y) {
    return static_cast<uint8_t>((x * 37 + y * 11) % 256);
  });
  // Equal sizes give carried shares of 0 and a scale of exactly 8191, so each byte goes to linear
  // light and back unchanged.
  EXPECT_EQ(Shrink(src, 7, 5, 7, 5), src);
}

TEST(AffineGammaResizerTest, AveragesCoveredAreasInLinearLight) {
  const auto src = Image(3, 3, [](int x, int y) {
    return static_cast<uint8_t>(20 + 70 * x + 25 * y);
  });
  const auto dst = Shrink(src, 3, 3, 2, 2);
  auto v = [&](int x, int y) { return Linear(src[(y * 3 + x) * 3]); };
  // At 3 to 2 in each direction the middle row and column are split in half, so a corner output
  // has weights 1, 0.5, 0.5 and 0.25 over an area of 2.25.
  const double top_left =
      (v(0, 0) + 0.5 * v(1, 0) + 0.5 * v(0, 1) + 0.25 * v(1, 1)) / 2.25;
  const double bottom_right =
      (v(2, 2) + 0.5 * v(1, 2) + 0.5 * v(2, 1) + 0.25 * v(1, 1)) / 2.25;
  EXPECT_NEAR(dst[0], Gamma(top_left), 1);
  EXPECT_NEAR(dst[(1 * 2 + 1) * 3], Gamma(bottom_right), 1);
}

TEST(AffineGammaResizerTest, BlackAndWhiteAverageTo165) {
  const auto src =
      Image(2, 1, [](int x, int) { return static_cast<uint8_t>(x * 255); });
  // Linear 0 and 1 sum to 1; the scale is 4095.5, lrint rounds that tie to 4096, and the inverse
  // power then gives 165.
  EXPECT_EQ(Shrink(src, 2, 1, 1, 1)[0], 165);
}

TEST(AffineGammaResizerTest, UniformStaysUniformForAnyReductionAndSharpening) {
  const auto src = Image(97, 61, [](int, int) { return uint8_t{123}; });
  struct Case {
    int w, h;
    double k;
  };
  // Kernel weights sum to 1 and area weights sum to the area, so a flat field stays flat within
  // rounding. The 1x1 case skips sharpening.
  for (const Case& c : std::vector<Case>{{96, 60, 0},
                                        {10, 7, 0},
                                        {3, 50, 0.7},
                                        {1, 1, 1},
                                        {20, 13, -1}}) {
    SCOPED_TRACE(absl::StrCat(c.w, "x", c.h, " k ", c.k));
    for (uint8_t value : Shrink(src, 97, 61, c.w, c.h, c.k)) {
      ASSERT_NEAR(value, 123, 1);
    }
  }
}

TEST(AffineGammaResizerTest, SharpeningClampsAndNeedsTwoByTwo) {
  // A bright dot on grey, shrunk 2:1: sharpening brightens the dot and
  // darkens its neighbours; coefficients beyond 1 act as 1.
  const auto src = Image(8, 8, [](int x, int y) {
    // The bright 2x2 block at 2..3 becomes output pixel (1, 1).
    return static_cast<uint8_t>(x / 2 == 1 && y / 2 == 1 ? 200 : 100);
  });
  const auto plain = Shrink(src, 8, 8, 4, 4, 0);
  const auto sharp = Shrink(src, 8, 8, 4, 4, 1);
  EXPECT_GT(sharp[(1 * 4 + 1) * 3], plain[(1 * 4 + 1) * 3]);
  EXPECT_LT(sharp[(1 * 4 + 2) * 3], plain[(1 * 4 + 2) * 3]);
  // Clamping makes 5 act as 1 and -3 act as -1.
  EXPECT_EQ(Shrink(src, 8, 8, 4, 4, 5), sharp);
  EXPECT_EQ(Shrink(src, 8, 8, 4, 4, -3), Shrink(src, 8, 8, 4, 4, -1));
  EXPECT_EQ(Shrink(src, 8, 8, 4, 4, std::nan("")), plain);
  // One-pixel-high output: never sharpened.
  EXPECT_EQ(Shrink(src, 8, 8, 4, 1, 1), Shrink(src, 8, 8, 4, 1, 0));
}

TEST(AffineGammaResizerTest, SpansAndOnTheFlyPlansAgree) {
  // 40 -> 8 columns uses the span table (8 < 40 / 4), 40 -> 11 the unit
  // arithmetic; both must give the exact area weights.
  const auto src = Image(40, 2, [](int x, int) {
    return static_cast<uint8_t>(x * 6);
  });
  for (int w : {8, 11}) {
    SCOPED_TRACE(w);
    const auto dst = Shrink(src, 40, 2, w, 1);
    for (int j = 0; j < w; ++j) {
      double sum = 0;
      for (int i = 0; i < 40; ++i) {
        // The overlap of pixel i and column j, in units and divided by w, is the pixel's share of
        // the column. Both rows are equal, so the area divisor is 40 / w.
        const double lo = std::max(i * w, j * 40);
        const double hi = std::min((i + 1) * w, (j + 1) * 40);
        if (hi > lo) sum += (hi - lo) / w * Linear(src[i * 3]);
      }
      EXPECT_NEAR(dst[j * 3], Gamma(sum / (40.0 / w)), 1) << j;
    }
  }
}

TEST(AffineGammaResizerTest, RefusesInvalidGeometry) {
  std::vector<uint8_t> src(4 * 4 * 4, 50);
  std::vector<uint8_t> dst(8 * 8 * 4, 7);
  Resizer resizer;
  resizer.Init(0);
  // Enlarging width 4 to 8.
  EXPECT_FALSE(resizer.Resize(src.data(), 4, 4, 12, dst.data(), 8, 2, 24,
                              false));  // enlarging
  // 11 is less than 4 pixels times 3 bytes.
  EXPECT_FALSE(resizer.Resize(src.data(), 4, 4, 11, dst.data(), 2, 2, 6,
                              false));  // short source stride
  EXPECT_FALSE(resizer.Resize(src.data(), 4, 4, 12, dst.data(), 2, 2, 5,
                              false));  // short destination stride
  EXPECT_FALSE(resizer.Resize(src.data(), 4, 4, 12, nullptr, 2, 2, 6, false));
  // None of the rejected calls wrote to dst.
  EXPECT_EQ(dst, std::vector<uint8_t>(8 * 8 * 4, 7));
  // Four bytes per pixel with alpha.
  EXPECT_TRUE(resizer.Resize(src.data(), 4, 4, 16, dst.data(), 2, 2, 8, true));
  // Index 7 is the second pixel's alpha, which is averaged like a colour component.
  EXPECT_EQ(dst[7], 50);
}

}  // namespace
}  // namespace image_processing
