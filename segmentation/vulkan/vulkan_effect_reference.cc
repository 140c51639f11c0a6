/*
 * CPU references of the mask effects, used to check the Vulkan output in tests. Every effect loops
 * over its output pixels and samples its inputs bilinearly at the pixel centres in normalized
 * coordinates, so an output of a different size resamples the inputs. Texel clamps reads to the
 * edge, and Sample blends four texels. BlurBackground runs a weighted horizontal pass and a plain
 * vertical pass, each quantized to 8 bits like the GPU images, then blends the result with the
 * sharp frame by the mask.
 */
#include "segmentation/vulkan/vulkan_effect_reference.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace hobrim_vandrix::reference {
namespace {

// Out-of-range coordinates repeat the border texel. A single-channel image is read as float and
// returned in [0].
cv::Vec4f Texel(const cv::Mat& image, int x, int y) {
  x = std::clamp(x, 0, image.cols - 1);
  y = std::clamp(y, 0, image.rows - 1);
  if (image.channels() == 1) return {image.at<float>(y, x), 0, 0, 0};
  return image.at<cv::Vec4f>(y, x);
}

// For example, x = 0 at width 4 gives u = 0.125, the centre of the first texel.
cv::Vec2f PixelCentre(int x, int y, cv::Size size) {
  return {(x + 0.5f) / size.width, (y + 0.5f) / size.height};
}

float Mix(float a, float b, float w) { return a * (1 - w) + b * w; }

// For example, edges 0 and 0.5 with x = 0.25 give t = 0.5, and the result is 0.5.
float SmoothStep(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

}  // namespace

cv::Vec4f Sample(const cv::Mat& image, cv::Vec2f uv) {
  // Subtracting 0.5 puts texel centres on whole numbers. For example, u = 0.125 on 4 columns gives
  // x = 0, so texel 0 is read unblended.
  const float x = uv[0] * image.cols - 0.5f;
  const float y = uv[1] * image.rows - 0.5f;
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const float fx = x - x0;
  const float fy = y - y0;
  // At x = -0.5, x0 = -1 and fx = 0.5, and both texels clamp to column 0, so edges hold the border
  // value.
  return (Texel(image, x0, y0) * (1 - fx) + Texel(image, x0 + 1, y0) * fx) *
             (1 - fy) +
         (Texel(image, x0, y0 + 1) * (1 - fx) +
          Texel(image, x0 + 1, y0 + 1) * fx) *
             fy;
}

cv::Mat QuantizeTo8Bits(const cv::Mat& image) {
  cv::Mat bytes, result;
  // convertTo rounds and saturates. For example, 0.5 becomes 127.5, then 128, and is read back as
  // about 0.502.
  image.convertTo(bytes, CV_8U, 255);
  bytes.convertTo(result, CV_32F, 1.0 / 255);
  return result;
}

cv::Mat CombineMasks(const cv::Mat& new_mask, const cv::Mat& last_mask,
                     float mix_ratio) {
  cv::Mat result(new_mask.size(), CV_32F);
  for (int y = 0; y < result.rows; ++y) {
    for (int x = 0; x < result.cols; ++x) {
      const cv::Vec2f uv = PixelCentre(x, y, result.size());
      const float n = Sample(new_mask, uv)[0];
      const float q = Sample(last_mask, uv)[0];
      constexpr float kEps = 0.001f;
      // u measures how confident n is. For n = 0.5, both logs are about -1 and u is near 0. For n
      // = 0 or n = 1, the mixed log is near 0 and u is near 1. kEps keeps log2 finite at n = 0 and
      // n = 1.
      float u = 1 + Mix(std::log2(1 - n + kEps), std::log2(n + kEps), n);
      u = std::clamp(u, 0.0f, 1.0f);
      // Eases u toward 1; for example, 0.5 becomes 0.75.
      u = u * (2 - u);
      // A confident pixel (u = 1) keeps n. An uncertain one takes the last mask q, and mix_ratio
      // blends that result with the raw new mask.
      result.at<float>(y, x) = Mix(n, Mix(q, n, u), mix_ratio);
    }
  }
  return result;
}

std::vector<float> FilterTaps(int space_radius, float step) {
  std::vector<float> taps;
  const float r = static_cast<float>(space_radius);
  // Taps are accumulated in float. Radius 2 with step 1 gives -2 to 2, five taps; a step that does
  // not divide the radius stops short of +r.
  for (float i = -r; i <= r; i += step) taps.push_back(i);
  return taps;
}

cv::Mat JointBilateralFilter(const cv::Mat& guide, const cv::Mat& mask,
                             cv::Size output_size, int space_radius, float step,
                             float color_sigma) {
  const std::vector<float> taps = FilterTaps(space_radius, step);
  // The 1e-6 terms keep radius 0 and sigma 0 from dividing by zero.
  const float space_coeff =
      2.0f / (static_cast<float>(space_radius * space_radius) + 1e-6f);
  const float color_coeff = 0.5f / (color_sigma * color_sigma + 1e-6f);
  cv::Mat result(output_size, CV_32F);
  for (int y = 0; y < result.rows; ++y) {
    for (int x = 0; x < result.cols; ++x) {
      const cv::Vec2f uv = PixelCentre(x, y, output_size);
      const cv::Vec4f c0 = Sample(guide, uv);
      float sum = 0, total = 0;
      for (float i : taps) {
        for (float j : taps) {
          // Tap offsets are in output pixels turned into uv, so their spacing follows the output
          // size, not the guide's.
          const cv::Vec2f q(uv[0] + i / output_size.width,
                            uv[1] + j / output_size.height);
          const cv::Vec4f c = Sample(guide, q);
          // Only the first three channels are compared; alpha does not affect the weight.
          const float d0 = c[0] - c0[0], d1 = c[1] - c0[1], d2 = c[2] - c0[2];
          const float weight =
              std::exp(-space_coeff * (i * i + j * j) -
                       color_coeff * (d0 * d0 + d1 * d1 + d2 * d2));
          sum += weight * Sample(mask, q)[0];
          total += weight;
        }
      }
      // If every weight underflows to 0, the mask is sampled directly instead of dividing by zero.
      result.at<float>(y, x) = total > 0 ? sum / total : Sample(mask, uv)[0];
    }
  }
  return result;
}

cv::Mat SuppressGhosts(const cv::Mat& mask, int radius, float min_confidence,
                       float min_coverage, bool ratio_in_8_bits) {
  // For example, radius 2 gives a window of 5 pixels per axis.
  const float window = static_cast<float>(1 + 2 * radius);
  cv::Mat ratio(mask.size(), CV_32F);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      float count = 0;
      // First pass: counts confident pixels down the column. Clamped rows repeat the edge rows, so
      // they can be counted more than once.
      for (int i = -radius; i <= radius; ++i) {
        const int row = std::clamp(y + i, 0, mask.rows - 1);
        count += mask.at<float>(row, x) >= min_confidence ? 1 : 0;
      }
      ratio.at<float>(y, x) = count / window;
    }
  }
  // Matches the GPU, where the ratio image is stored in R8.
  if (ratio_in_8_bits) ratio = QuantizeTo8Bits(ratio);
  cv::Mat result(mask.size(), CV_32F);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      float sum = 0;
      // Second pass: sums the ratios along the row, so sum / window is the confident share of the
      // (2r+1) by (2r+1) square.
      for (int i = -radius; i <= radius; ++i) {
        sum += ratio.at<float>(y, std::clamp(x + i, 0, mask.cols - 1));
      }
      const float factor =
          min_coverage > 0 ? SmoothStep(0, min_coverage, sum / window) : 1;
      result.at<float>(y, x) = mask.at<float>(y, x) * factor;
    }
  }
  return result;
}

cv::Mat BlurBackground(const cv::Mat& frame, const cv::Mat& mask,
                       cv::Size blur_size, const std::vector<float>& kernel) {
  // pass 0 weighs every tap by its background share, pass 1 does not.
  auto blur_pass = [&](const cv::Mat& image, cv::Vec2f delta, bool weighted) {
    cv::Mat result(blur_size, CV_32FC4);
    for (int y = 0; y < blur_size.height; ++y) {
      for (int x = 0; x < blur_size.width; ++x) {
        const cv::Vec2f uv = PixelCentre(x, y, blur_size);
        // a is the background share. Scaling the step by it means a fully foreground pixel (a = 0)
        // takes all its taps at its own position.
        const float a = 1 - Sample(mask, uv)[0];
        const cv::Vec2f step = delta * a;
        cv::Vec2f offset = step;
        // In the weighted pass, the centre tap is weighted by its background share too.
        cv::Vec4f color = Sample(image, uv) * (kernel[0] * (weighted ? a : 1));
        for (size_t i = 1; i < kernel.size(); ++i) {
          // Each kernel weight past k0 applies to a symmetric pair of taps.
          for (const cv::Vec2f& q : {uv + offset, uv - offset}) {
            const float w =
                kernel[i] * (weighted ? 1 - Sample(mask, q)[0] : 1.0f);
            color += Sample(image, q) * w;
          }
          offset += step;
        }
        result.at<cv::Vec4f>(y, x) = color;
      }
    }
    return QuantizeTo8Bits(result);
  };
  const cv::Mat horizontal =
      blur_pass(frame, {1.0f / blur_size.width, 0}, /*weighted=*/true);
  const cv::Mat blurred =
      blur_pass(horizontal, {0, 1.0f / blur_size.height}, /*weighted=*/false);
  cv::Mat result(frame.size(), CV_32FC4);
  const float k00 = kernel[0] * kernel[0];
  for (int y = 0; y < frame.rows; ++y) {
    for (int x = 0; x < frame.cols; ++x) {
      const cv::Vec2f uv = PixelCentre(x, y, frame.size());
      const float m = Sample(mask, uv)[0];
      const cv::Vec4f c = Sample(frame, uv);
      // The two passes weighted the centre by a times k0 times k0, so k00 times m is added to
      // restore a full centre weight. The alpha channel collects the total weight for the
      // division.
      cv::Vec4f b = Sample(blurred, uv) + c * (k00 * m);
      // Zero alpha falls back to the sharp colour instead of dividing by zero.
      b = b[3] > 0 ? b / b[3] : c;
      // The foreground (m = 1) keeps the sharp frame, and the background takes the normalized
      // blur.
      result.at<cv::Vec4f>(y, x) = b * (1 - m) + c * m;
    }
  }
  return result;
}

}  // namespace hobrim_vandrix::reference
