// "FgBgExposureCalculator": brightness statistics of the person and of the
// background of a small CPU frame.

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "opencv2/core.hpp"
#include "relighting/fg_bg_exposure_calculator.pb.h"
#include "util/task/ret_check.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

constexpr char kImageTag[] = "IMAGE";
constexpr char kMaskTag[] = "MASK";
constexpr char kAvgBrightnessTag[] = "AVG_BRIGHTNESS";
constexpr char kPercentilesTag[] = "PERCENTILES";
constexpr char kAvgBrightnessFgBgTag[] = "AVG_BRIGHTNESS_FG_BG";
constexpr char kAvgBrightnessFgBgNsTag[] = "AVG_BRIGHTNESS_FG_BG_NS";

// The float type's machine epsilon, used as the zero limit for totals and brightness.
constexpr float kEpsilon = 1.1920929e-7f;
// Mask values above this are the person.
constexpr float kForegroundThreshold = 0.75f;

using Histogram = std::array<int64_t, 256>;
using Cdf = std::array<float, 256>;
using FloatPair = std::pair<float, float>;

// Running sums of the histogram, divided by the total so the last entry is 1. An empty histogram
// stays all zeros.
Cdf ConvertToCdf(const Histogram& histogram) {
  Cdf cdf;
  cdf[0] = static_cast<float>(histogram[0]);
  for (int i = 1; i < 256; ++i) cdf[i] = cdf[i - 1] + histogram[i];
  const float total = cdf[255];
  if (total > kEpsilon) {
    for (float& c : cdf) c /= total;
  }
  return cdf;
}

// The mean brightness, in [0, 1], of the pixels whose cumulative share
// reaches `p`: the brightest part of the distribution from the p-quantile up.
float AvgBrightnessPercentile(const Cdf& cdf, float p) {
  // Bins whose cumulative share reaches p are weighted by their own share. For 100, 100, 200, 200
  // the CDF is 0.5 at 100 and 1 at 200. So p = 0.95 keeps only bin 200 and gives 200/255, while p
  // = 0.01 keeps both bins and gives 150/255. An all-zero CDF keeps no bin for a positive p and
  // gives 0.
  double weight = 0;
  double sum = 0;
  for (int i = 0; i < 256; ++i) {
    if (cdf[i] < p) continue;
    const double w = i == 0 ? cdf[0] : cdf[i] - cdf[i - 1];
    weight += w;
    sum += w * i;
  }
  return weight > 0 ? static_cast<float>(sum / weight / 255) : 0.0f;
}

float Mean(const Histogram& histogram) {
  double sum = 0;
  int64_t count = 0;
  for (int i = 0; i < 256; ++i) {
    if (histogram[i] > 0) sum += i * histogram[i] / 255.0;
    count += histogram[i];
  }
  // An empty histogram divides by 1 and gives 0.
  return static_cast<float>(sum / (count > 0 ? count : 1));
}

// One exponentially smoothed statistic; the first value is taken unchanged.
class Smoothed {
 public:
  // k weighs the new value: previous 200, new 100 and k 0.25 give 175.
  float Update(float value, double k) {
    const double previous = has_value_ ? value_ : value;
    has_value_ = true;
    value_ = static_cast<float>((1 - k) * previous + k * value);
    return value_;
  }

 private:
  float value_ = 0;
  bool has_value_ = false;
};

// The mask's first channel as floats in [0, 1]: integer masks scaled by
// their depth's range, float masks as they are.
cv::Mat MaskValues(const cv::Mat& view) {
  // With one channel, `first` shares the view's data. convertTo then writes a new float matrix, so
  // the mask frame is not changed. Depths other than 8 and 16 bits, such as float, keep a scale of
  // 1.
  cv::Mat first = view;
  if (view.channels() > 1) cv::extractChannel(view, first, 0);
  double scale = 1.0;
  if (view.depth() == CV_8U) scale = 1.0 / 255;
  if (view.depth() == CV_16U) scale = 1.0 / 65535;
  cv::Mat values;
  first.convertTo(values, CV_32F, scale);
  return values;
}

// The largest of the first three channels of each pixel.
template <int kChannels>
void ComputeBrightness(const cv::Mat& image, cv::Mat& brightness) {
  using Pixel = cv::Vec<uint8_t, kChannels>;
  // position holds row then column. A fourth channel, alpha, is never read.
  brightness.forEach<uint8_t>([&image](uint8_t& value, const int* position) {
    const Pixel& p = image.at<Pixel>(position[0], position[1]);
    value = std::max({p[0], p[1], p[2]});
  });
}

}  // namespace

// Histograms the brightness of foreground (mask above 0.75) and background
// pixels of each frame and emits their means and the foreground's
// percentile brightness, smoothed over frames where the output asks for it.
class FgBgExposureCalculator : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    cc->Inputs().Get(kImageTag, 0).Set<orvanta::ImageFrame>();
    if (cc->Inputs().HasTag(kMaskTag)) {
      cc->Inputs().Get(kMaskTag, 0).Set<orvanta::ImageFrame>();
    }
    auto& outputs = cc->Outputs();
    // A graph that connects no output fails here, before Open.
    RET_CHECK(outputs.HasTag(kAvgBrightnessTag) ||
              outputs.HasTag(kPercentilesTag) ||
              outputs.HasTag(kAvgBrightnessFgBgTag) ||
              outputs.HasTag(kAvgBrightnessFgBgNsTag))
        << "At least one output stream must be set";
    if (outputs.HasTag(kAvgBrightnessTag)) {
      outputs.Get(kAvgBrightnessTag, 0).Set<float>();
    }
    for (const char* tag :
         {kPercentilesTag, kAvgBrightnessFgBgTag, kAvgBrightnessFgBgNsTag}) {
      if (outputs.HasTag(tag)) outputs.Get(tag, 0).Set<FloatPair>();
    }
    return absl::OkStatus();
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    // Each output packet carries its input's timestamp.
    cc->SetOffset(orvanta::TimestampDiff(0));
    options_ = cc->Options<FgBgExposureCalculatorOptions>();
    // Replaces the 0.25 default with the option's smoothing factor.
    k_ = options_.smoothing_factor();
    has_mask_ = cc->Inputs().HasTag(kMaskTag);
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    const orvanta::Packet& image_packet =
        cc->Inputs().Get(kImageTag, 0).Value();
    // An empty IMAGE at this timestamp gives no output on any stream.
    if (image_packet.IsEmpty()) return absl::OkStatus();
    const cv::Mat image =
        orvanta::formats::MatView(&image_packet.Get<orvanta::ImageFrame>());
    const int c = image.channels();
    RET_CHECK((c == 3) || (c == 4));
    if (image.depth() != CV_8U) {
      return absl::InvalidArgumentError("IMAGE must have 8 bits per channel.");
    }

    cv::Mat mask;
    if (has_mask_) {
      const orvanta::Packet& mask_packet =
          cc->Inputs().Get(kMaskTag, 0).Value();
      // With MASK connected, a timestamp that lacks its mask gives no output either.
      if (mask_packet.IsEmpty()) return absl::OkStatus();
      const cv::Mat view =
          orvanta::formats::MatView(&mask_packet.Get<orvanta::ImageFrame>());
      if (view.rows != image.rows || view.cols != image.cols) {
        return absl::InvalidArgumentError(
            "IMAGE and MASK inputs must be the same size.");
      }
      mask = MaskValues(view);
    } else {
      // All ones lie above 0.75, so every pixel is foreground and the background histogram stays
      // empty.
      mask = cv::Mat(image.rows, image.cols, CV_32FC1, cv::Scalar(1.0));
    }

    // One byte per pixel: the largest of the first three channels.
    cv::Mat brightness(image.rows, image.cols, CV_8UC1);
    if (c == 4) {
      ComputeBrightness<4>(image, brightness);
    } else {
      ComputeBrightness<3>(image, brightness);
    }
    // Each pixel counts once, in exactly one of the two histograms, at the index of its brightness
    // from 0 to 255.
    Histogram foreground{}, background{};
    for (int y = 0; y < image.rows; ++y) {
      const uint8_t* b = brightness.ptr<uint8_t>(y);
      const float* m = mask.ptr<float>(y);
      for (int x = 0; x < image.cols; ++x) {
        // The comparison is strict: a mask value of exactly 0.75 counts as background.
        ++(m[x] > kForegroundThreshold ? foreground : background)[b[x]];
      }
    }

    const orvanta::Timestamp t = cc->InputTimestamp();
    auto& outputs = cc->Outputs();
    if (outputs.HasTag(kAvgBrightnessTag)) {
      // AVG_BRIGHTNESS is the foreground mean only, smoothed by its own state.
      outputs.Get(kAvgBrightnessTag, 0)
          .Add(new float(average_.Update(Mean(foreground), k_)), t);
    }
    if (outputs.HasTag(kPercentilesTag)) {
      const Cdf cdf = ConvertToCdf(foreground);
      float low =
          AvgBrightnessPercentile(cdf, options_.lower_brightness_percentile());
      float high =
          AvgBrightnessPercentile(cdf, options_.upper_brightness_percentile());
      // No foreground pixel, or only black ones: the background sets the
      // high end and the low end is the percentile level itself.
      if (high <= kEpsilon) {
        high = AvgBrightnessPercentile(ConvertToCdf(background),
                                       options_.upper_brightness_percentile());
        low = options_.lower_brightness_percentile();
      }
      // low_ and high_ smooth separately. Each Smoothed object advances only on frames where its
      // output is connected and written, so the fallback values enter the same history as measured
      // ones.
      outputs.Get(kPercentilesTag, 0)
          .Add(new FloatPair(low_.Update(low, k_), high_.Update(high, k_)), t);
    }
    const bool smoothed = outputs.HasTag(kAvgBrightnessFgBgTag);
    const bool raw = outputs.HasTag(kAvgBrightnessFgBgNsTag);
    if (smoothed || raw) {
      const float f = Mean(foreground);
      const float b = Mean(background);
      if (smoothed) {
        outputs.Get(kAvgBrightnessFgBgTag, 0)
            .Add(new FloatPair(foreground_mean_.Update(f, k_),
                               background_mean_.Update(b, k_)),
                 t);
      }
      // The NS pair is the frame's own means, with no smoothing state.
      if (raw)
        outputs.Get(kAvgBrightnessFgBgNsTag, 0).Add(new FloatPair(f, b), t);
    }
    return absl::OkStatus();
  }

 private:
  FgBgExposureCalculatorOptions options_;
  double k_ = 0.25;
  bool has_mask_ = false;
  Smoothed average_;
  Smoothed low_;
  Smoothed high_;
  Smoothed foreground_mean_;
  Smoothed background_mean_;
};
REGISTER_CALCULATOR(FgBgExposureCalculator);

}  // namespace kavemi
