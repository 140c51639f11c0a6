// The adapted person segmenter against the public model it comes from.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "segmentation/segmenter_utils.h"
#include "testing/data_dir.h"
#include "testing/tflite_model_runner.h"

namespace research::nubrix::api {
namespace {

// 257 is both the input side and the output side of the adapted model; the raw model gives 21
// class scores per pixel, with the person class at index 15.
constexpr int kSize = 257;
constexpr int kClasses = 21;
constexpr int kPerson = 15;

// Runs a one-input float model on `input`; returns output 0.
std::vector<float> RunModel(const std::string& bytes,
                            const std::vector<float>& input) {
  std::vector<std::vector<float>> outputs =
      orvanta::tflite_for_test::RunFloatModel(bytes, input);
  // A run with no outputs yields an empty vector, which the size assertions below then reject.
  return outputs.empty() ? std::vector<float>() : std::move(outputs[0]);
}

TEST(PersonSegmenterModelTest, GivesTheRawModelsPersonProbability) {
  const std::string raw = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  const std::string adapted =
      orvanta::testdata::ReadFileOrEmpty(ORV_PERSON_SEGMENTER_MODEL);
  ASSERT_FALSE(raw.empty());
  ASSERT_FALSE(adapted.empty());

  // The adapted model must read as a 257-square, 3-channel input with a 2-channel softmax output
  // at layer index 1 and no previous-mask alpha.
  absl::StatusOr<SegmentationSpecV0> spec =
      ReadSegmentationSpec(absl::MakeConstSpan(adapted.data(), adapted.size()));
  ASSERT_TRUE(spec.ok()) << spec.status();
  EXPECT_EQ(spec->input_shape.width, kSize);
  EXPECT_EQ(spec->input_shape.height, kSize);
  EXPECT_EQ(spec->input_shape.channels, 3);
  EXPECT_EQ(spec->output_shape.width, kSize);
  EXPECT_EQ(spec->output_shape.height, kSize);
  EXPECT_EQ(spec->output_shape.channels, 2);
  EXPECT_EQ(spec->output_layer_index, 1);
  EXPECT_FALSE(spec->set_previous_mask_as_alpha);
  EXPECT_EQ(spec->activation, kActivationSoftmax);

  const cv::Mat bgr = cv::imread(
      orvanta::testdata::DataPath("images/grace_hopper.bmp"), cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  cv::Mat rgb;
  // INTER_AREA averages the photograph down to 257 by 257; after the swap, rgb.data is read in R,
  // G, B order.
  cv::resize(bgr, rgb, cv::Size(kSize, kSize), 0, 0, cv::INTER_AREA);
  cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
  // The two models get the same pixels in different ranges: the adapted one in [0, 1], the raw one
  // in [-1, 1]; for example 255 gives 1 for both, and 0 gives 0 and -1.
  std::vector<float> unit(rgb.total() * 3), signed_unit(rgb.total() * 3);
  for (size_t i = 0; i < unit.size(); ++i) {
    unit[i] = rgb.data[i] / 255.0f;
    signed_unit[i] = unit[i] * 2.0f - 1.0f;
  }

  const std::vector<float> scores = RunModel(raw, signed_unit);
  const std::vector<float> pairs = RunModel(adapted, unit);
  ASSERT_EQ(scores.size(), static_cast<size_t>(kSize * kSize * kClasses));
  ASSERT_EQ(pairs.size(), static_cast<size_t>(kSize * kSize * 2));
  int person = 0, background = 0;
  double worst = 0, worst_log = 0;
  // Each of the 66049 pixels has 21 raw scores and one pair in the adapted output, at elements 2i
  // and 2i + 1.
  for (int i = 0; i < kSize * kSize; ++i) {
    const float* s = &scores[i * kClasses];
    // The pair as a log-softmax, cut to the class and to the others, and a
    // log-sum-exp of the others compute it in float.
    const float s_max = *std::max_element(s, s + kClasses);
    float s_sum = 0;
    for (int c = 0; c < kClasses; ++c) s_sum += std::exp(s[c] - s_max);
    float log_softmax[kClasses];
    for (int c = 0; c < kClasses; ++c) {
      log_softmax[c] = s[c] - s_max - std::log(s_sum);
    }
    float others_max = -INFINITY;
    for (int c = 0; c < kClasses; ++c) {
      if (c != kPerson) others_max = std::max(others_max, log_softmax[c]);
    }
    float others_sum = 0;
    for (int c = 0; c < kClasses; ++c) {
      if (c != kPerson) others_sum += std::exp(log_softmax[c] - others_max);
    }
    // Element 2i must equal the log-sum-exp of the 20 non-person log-probabilities and element 2i
    // + 1 the person log-probability, within 1e-5.
    worst_log = std::max(
        {worst_log,
         double{std::abs(pairs[2 * i] - (others_max + std::log(others_sum)))},
         double{std::abs(pairs[2 * i + 1] - log_softmax[kPerson])}});
    // The reference person probability p is recomputed in double, with the maximum subtracted so
    // exp cannot overflow.
    double max = s[0];
    for (int c = 1; c < kClasses; ++c) max = std::max<double>(max, s[c]);
    double sum = 0;
    for (int c = 0; c < kClasses; ++c) sum += std::exp(s[c] - max);
    const double p = std::exp(s[kPerson] - max) / sum;
    const float log_q = pairs[2 * i], log_p = pairs[2 * i + 1];
    ASSERT_TRUE(std::isfinite(log_q) && std::isfinite(log_p)) << i;
    // What the graph's two-class softmax makes of the pair.
    const double two_class = 1.0 / (1.0 + std::exp(log_q - log_p));
    worst =
        std::max({worst, std::abs(two_class - p), std::abs(std::exp(log_p) - p),
                  std::abs(std::exp(log_q) - (1 - p))});
    person += p > 0.9;
    background += p < 0.1;
  }
  EXPECT_LT(worst, 1e-4);
  EXPECT_LE(worst_log, 1e-5);
  // The photograph has both, so both ends of the range were compared.
  EXPECT_GT(person, kSize * kSize / 10);
  // Each count must exceed 6604, a tenth of the 66049 pixels.
  EXPECT_GT(background, kSize * kSize / 10);
}

}  // namespace
}  // namespace research::nubrix::api
