/*
 * Tests sigmoid score calibration end to end. A calibration text and label names go through
 * BuildSigmoidCalibrationParams, the result initializes a ScoreCalibration, and then
 * ComputeCalibratedScore or FindSigmoidParameters is checked. Hand-built parameters test the
 * calibration alone, and a table of malformed files checks the builder's error code, message and
 * payload.
 */
#include "image_search/task/vision/utils/score_calibration.h"

#include <cmath>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite::task::vision {
namespace {

// Makes one label-map item per name, in the given order, moving the name in and leaving the other
// two fields empty.
std::vector<LabelMapItem> Labels(std::vector<std::string> names) {
  std::vector<LabelMapItem> items;
  for (std::string& name : names) items.push_back({std::move(name), "", {}});
  return items;
}

// Reports failures with EXPECT because ASSERT macros need a void function. The default score of -1
// lies outside any curve's output range [0, scale], so a result of -1 shows the default was used.
ScoreCalibration Calibration(const std::string& file,
                             const std::vector<LabelMapItem>& labels,
                             ScoreTransformation transformation =
                                 ScoreTransformation::kIDENTITY,
                             float default_score = -1) {
  auto params = BuildSigmoidCalibrationParams(transformation, default_score,
                                              file, labels);
  EXPECT_TRUE(params.ok()) << params.status();
  ScoreCalibration calibration;
  EXPECT_TRUE(calibration.InitializeFromParameters(*params).ok());
  return calibration;
}

TEST(ScoreCalibrationTest, ComputesClampedSigmoid) {
  // Both curves have scale 1, slope 1 and offset 0, and the second has minimum raw score 0.25. For
  // "a" the result is 1 / (1 + exp(-x)): 0.5 at x = 0 and about 0.99995 at x = 10.
  const ScoreCalibration c = Calibration("1,1,0\n1,1,0,0.25", Labels({"a", "b"}));
  EXPECT_FLOAT_EQ(c.ComputeCalibratedScore("a", 0), 0.5f);
  const float high = c.ComputeCalibratedScore("a", 10);
  EXPECT_GT(high, 0.99f);
  EXPECT_LE(high, 1.0f);
  // Very negative arguments do not overflow the exponential.
  EXPECT_GE(c.ComputeCalibratedScore("a", -1000), 0.0f);
  // Below the curve's minimum: the default score.
  EXPECT_EQ(c.ComputeCalibratedScore("b", 0.2f), -1);
  // 0.25 is not below the minimum 0.25, so it is calibrated.
  EXPECT_NE(c.ComputeCalibratedScore("b", 0.25f), -1);
  // Unknown label and no default curve.
  EXPECT_EQ(c.ComputeCalibratedScore("z", 0.5f), -1);
}

TEST(ScoreCalibrationTest, TransformsBeforeTheCurve) {
  // slope 1, offset 0, scale 1: the result is logistic(f(x)).
  const auto logistic = [](double d) { return 1 / (1 + std::exp(-d)); };
  // With kLOG, x = 0.5 gives logistic(ln 0.5) = 1/3.
  const ScoreCalibration log =
      Calibration("1,1,0", Labels({"a"}), ScoreTransformation::kLOG);
  EXPECT_NEAR(log.ComputeCalibratedScore("a", 0.5f), logistic(std::log(0.5)),
              1e-6);
  // ln(0) is replaced by 2 ln t - ln 2t, about -37.53.
  const ScoreCalibration log_offset =
      Calibration("1,1,37.5345", Labels({"a"}), ScoreTransformation::kLOG);
  // The offset cancels the replaced logarithm, so the argument is near 0 and the result near 0.5.
  EXPECT_NEAR(log_offset.ComputeCalibratedScore("a", 0), 0.5, 1e-3);
  const ScoreCalibration inverse = Calibration(
      "1,1,0", Labels({"a"}), ScoreTransformation::kINVERSE_LOGISTIC);
  // logistic(logit(x)) == x.
  EXPECT_NEAR(inverse.ComputeCalibratedScore("a", 0.3f), 0.3, 1e-6);
}

TEST(ScoreCalibrationTest, EmptyLinesAndRepeatedLabels) {
  // A final line feed makes a second, empty line: no curve for "b".
  const ScoreCalibration c = Calibration("0.9,2,-1\n", Labels({"a", "b"}));
  EXPECT_TRUE(c.FindSigmoidParameters("a").has_value());
  EXPECT_FALSE(c.FindSigmoidParameters("b").has_value());
  EXPECT_EQ(c.ComputeCalibratedScore("b", 0.7f), -1);

  ScoreCalibration repeated;
  SigmoidCalibrationParameters params;
  // At x = 0 the result 0.25 is 0.5 * logistic(0), which uses the second curve's scale, so the
  // later entry for a label replaces the earlier one.
  params.sigmoid = {{"a", 1, 0, 1, {}}, {"a", 1, 0, 0.5f, {}}};
  // With slope and offset 0 this curve yields 0.25 * logistic(0) = 0.125 for any raw score.
  params.default_sigmoid = Sigmoid{"", 0, 0, 0.25f, {}};
  ASSERT_TRUE(repeated.InitializeFromParameters(params).ok());
  EXPECT_FLOAT_EQ(repeated.ComputeCalibratedScore("a", 0), 0.25f);
  // Unknown labels fall back to the default curve.
  EXPECT_FLOAT_EQ(repeated.ComputeCalibratedScore("x", 3), 0.125f);
}

TEST(BuildSigmoidCalibrationParamsTest, RejectsMalformedFiles) {
  struct Case {
    std::string file;
    int labels;
    std::string message;
    const char* payload;
  };
  // Each case gives the file text, a count of empty label-map items, the expected message and the
  // expected payload. A trailing line feed with one label makes two lines, and so a count
  // mismatch.
  for (const Case& c : std::vector<Case>{
           {"", 1, "Expected non-empty score calibration file.", "1"},
           {"0.9,2,-1\n", 1,
            "Mismatch between number of labels (1) and score calibration "
            "parameters (2).",
            "205"},
           {"1,2", 1,
            "Expected 3 or 4 parameters per line in score calibration file, "
            "got 2.",
            "206"},
           {"1,2,3,4,5", 1,
            "Expected 3 or 4 parameters per line in score calibration file, "
            "got 5.",
            "206"},
           {"1,x,3", 1,
            "Could not parse score calibration parameter as float: x.", "206"},
           {"-1,1,0", 1,
            "Expected scale to be a non-negative value, but got -1.000000.",
            "206"},
       }) {
    SCOPED_TRACE(c.file);
    std::vector<LabelMapItem> labels(c.labels);
    auto params = BuildSigmoidCalibrationParams(
        ScoreTransformation::kIDENTITY, 0, c.file, labels);
    EXPECT_EQ(params.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(params.status().message(), c.message);
    EXPECT_EQ(
        params.status().GetPayload("tflite::support::TfLiteSupportStatus"),
        absl::Cord(c.payload));
  }
}

}  // namespace
}  // namespace tflite::task::vision
