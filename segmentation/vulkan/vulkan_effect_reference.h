#ifndef SEGMENTATION_VULKAN_VULKAN_EFFECT_REFERENCE_H_
#define SEGMENTATION_VULKAN_VULKAN_EFFECT_REFERENCE_H_

// CPU references of the Vulkan mask effects, written from their formulas,
// for the tests. Images are float: masks CV_32FC1, frames CV_32FC4, values
// in [0, 1]. Sampling is bilinear with clamped edges at normalized
// coordinates, as the effects' sampler does.

#include <vector>

#include "opencv2/core.hpp"

namespace hobrim_vandrix::reference {

// Bilinear sample of a CV_32FC1 or CV_32FC4 image at normalized `uv`; a
// single channel comes back in [0].
cv::Vec4f Sample(const cv::Mat& image, cv::Vec2f uv);

// `image` stored in 8 bits per channel and read back.
cv::Mat QuantizeTo8Bits(const cv::Mat& image);

// The combined mask at `new_mask`'s size, unquantized.
cv::Mat CombineMasks(const cv::Mat& new_mask, const cv::Mat& last_mask,
                     float mix_ratio);

// The taps of the filter along one axis: -radius, -radius + step, ...
std::vector<float> FilterTaps(int space_radius, float step);

cv::Mat JointBilateralFilter(const cv::Mat& guide, const cv::Mat& mask,
                             cv::Size output_size, int space_radius, float step,
                             float color_sigma);

// `ratio_in_8_bits`: the first pass's image is R8 (an R8 mask).
cv::Mat SuppressGhosts(const cv::Mat& mask, int radius, float min_confidence,
                       float min_coverage, bool ratio_in_8_bits);

// The blurred frame; the passes' images are 8 bits per channel as on the
// GPU. `kernel` holds k0..kn.
cv::Mat BlurBackground(const cv::Mat& frame, const cv::Mat& mask,
                       cv::Size blur_size, const std::vector<float>& kernel);

}  // namespace hobrim_vandrix::reference

#endif  // SEGMENTATION_VULKAN_VULKAN_EFFECT_REFERENCE_H_
