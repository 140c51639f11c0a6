/*
 * Turns raw model scores into calibrated ones with a scaled sigmoid per label.
 * BuildSigmoidCalibrationParams parses a text file, one comma-separated line per label map entry,
 * into SigmoidCalibrationParameters. InitializeFromParameters copies these into the object and
 * indexes the curves by label; it must run before ComputeCalibratedScore. ComputeCalibratedScore
 * looks up a label's curve, applies the log or inverse-logistic transform when one is set, and
 * evaluates scale / (1 + exp(-(slope * x + offset))).
 */
#include "image_search/task/vision/utils/score_calibration.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "compat/tflite/schema/metadata_schema_generated.h"
#include "image_search/task/common/tflite_support_status.h"
#include "util/task/status_macros.h"

namespace tflite::task::vision {
namespace {

using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;

// ln(x) for x >= t; below t a curve that joins it smoothly at t and stays
// finite for zero and negative x.
float ClampedLog(float x) {
  constexpr float kThreshold = 1e-16f;
  const double t = kThreshold;
  if (x >= kThreshold) return static_cast<float>(std::log(double{x}));
  // At x == t both branches give ln t with slope 1/t; x = 0 gives ln t - ln 2, and any negative x
  // keeps 2t - x positive.
  return static_cast<float>(2.0 * std::log(t) - std::log(2.0 * t - x));
}

absl::StatusOr<Sigmoid> SigmoidFromLine(absl::string_view line,
                                        std::string label) {
  const std::vector<absl::string_view> values = absl::StrSplit(line, ',');
  // The fields are scale, slope, offset and an optional minimum raw score; an empty field, as in
  // "1,,2", fails the float parse below.
  if (values.size() != 3 && values.size() != 4) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInvalidArgument,
        absl::StrFormat("Expected 3 or 4 parameters per line in score "
                        "calibration file, got %d.",
                        values.size()),
        TfLiteSupportStatus::kMetadataMalformedScoreCalibrationError);
  }
  std::vector<float> parsed;
  for (absl::string_view value : values) {
    float f;
    if (!absl::SimpleAtof(value, &f)) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat(
              "Could not parse score calibration parameter as float: %s.",
              value),
          TfLiteSupportStatus::kMetadataMalformedScoreCalibrationError);
    }
    parsed.push_back(f);
  }
  Sigmoid sigmoid;
  sigmoid.label = std::move(label);
  sigmoid.scale = parsed[0];
  sigmoid.slope = parsed[1];
  sigmoid.offset = parsed[2];
  if (parsed.size() == 4) sigmoid.min_uncalibrated_score = parsed[3];
  // Runs only after every field has parsed, so a malformed field is reported first; a scale of 0
  // passes and makes the computed sigmoid 0.
  if (sigmoid.scale < 0) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInvalidArgument,
        absl::StrFormat(
            "Expected scale to be a non-negative value, but got %f.",
            sigmoid.scale),
        TfLiteSupportStatus::kMetadataMalformedScoreCalibrationError);
  }
  return sigmoid;
}

}  // namespace

absl::Status ScoreCalibration::InitializeFromParameters(
    const SigmoidCalibrationParameters& params) {
  sigmoid_parameters_ = params;
  // Cleared so that labels from an earlier call do not survive re-initialization.
  sigmoid_parameters_map_.clear();
  for (const Sigmoid& sigmoid : params.sigmoid) {
    // A repeated label takes the later curve.
    sigmoid_parameters_map_.insert_or_assign(sigmoid.label, sigmoid);
  }
  return absl::OkStatus();
}

std::optional<Sigmoid> ScoreCalibration::FindSigmoidParameters(
    absl::string_view label) const {
  auto it = sigmoid_parameters_map_.find(label);
  if (it != sigmoid_parameters_map_.end()) return it->second;
  // A label with no curve of its own falls back to default_sigmoid, which may be empty, in which
  // case ComputeCalibratedScore returns default_score.
  return sigmoid_parameters_.default_sigmoid;
}

float ScoreCalibration::ComputeCalibratedScore(absl::string_view label,
                                               float uncalibrated_score) const {
  const std::optional<Sigmoid> sigmoid = FindSigmoidParameters(label);
  if (!sigmoid.has_value()) return sigmoid_parameters_.default_score;
  // The threshold is compared with the raw score, before any transform.
  if (sigmoid->min_uncalibrated_score.has_value() &&
      uncalibrated_score < *sigmoid->min_uncalibrated_score) {
    return sigmoid_parameters_.default_score;
  }
  float x = uncalibrated_score;
  switch (sigmoid_parameters_.score_transformation) {
    case ScoreTransformation::kIDENTITY:
      break;
    case ScoreTransformation::kLOG:
      x = ClampedLog(x);
      break;
    case ScoreTransformation::kINVERSE_LOGISTIC:
      // Logit of the raw score: 0.5 gives 0, and 1.0 stays finite because ClampedLog(0) is finite.
      x = ClampedLog(x) - ClampedLog(1.0f - x);
      break;
  }
  // fma computes x * slope + offset with a single rounding.
  const float d = std::fma(x, sigmoid->slope, sigmoid->offset);
  // Evaluated so that the exponential never overflows.
  float value;
  // Example: scale 1, slope 1, offset 0 and raw score 0 under identity give d = 0 and a value of 1
  // / (1 + 1) = 0.5.
  if (d >= 0) {
    value = static_cast<float>(sigmoid->scale / (std::exp(-double{d}) + 1.0));
  } else {
    const float e = static_cast<float>(std::exp(double{d}));
    value = static_cast<float>(double{e * sigmoid->scale} / (double{e} + 1.0));
  }
  // Keeps the result within [0, scale] even if rounding lands just outside.
  return std::max(0.0f, std::min(sigmoid->scale, value));
}

absl::StatusOr<SigmoidCalibrationParameters> BuildSigmoidCalibrationParams(
    ScoreTransformation score_transformation, float default_score,
    absl::string_view score_calibration_file,
    const std::vector<LabelMapItem>& label_map_items) {
  if (score_calibration_file.empty()) {
    return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument,
                                   "Expected non-empty score calibration file.",
                                   TfLiteSupportStatus::kError);
  }
  // Every line counts, a last empty one after a final line feed too.
  const std::vector<absl::string_view> lines =
      absl::StrSplit(score_calibration_file, '\n');
  // Example: three labels and three lines that end in a line feed split into four pieces and fail
  // here.
  if (lines.size() != label_map_items.size()) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInvalidArgument,
        absl::StrFormat("Mismatch between number of labels (%d) and score "
                        "calibration parameters (%d).",
                        label_map_items.size(), lines.size()),
        TfLiteSupportStatus::kMetadataNumLabelsMismatchError);
  }
  SigmoidCalibrationParameters params;
  params.score_transformation = score_transformation;
  params.default_score = default_score;
  for (size_t i = 0; i < lines.size(); ++i) {
    // An empty line leaves its label without a curve, so that label uses the default sigmoid; line
    // i is paired with label i.
    if (lines[i].empty()) continue;
    ASSIGN_OR_RETURN(Sigmoid sigmoid,
                     SigmoidFromLine(lines[i], label_map_items[i].name));
    params.sigmoid.push_back(std::move(sigmoid));
  }
  return params;
}

absl::StatusOr<SigmoidCalibrationParameters> BuildSigmoidCalibrationParams(
    const tflite::ScoreCalibrationOptions& score_calibration_options,
    absl::string_view score_calibration_file,
    const std::vector<LabelMapItem>& label_map_items) {
  // The numeric value of the metadata enum is reused as ScoreTransformation, and default_score
  // comes from the options.
  return BuildSigmoidCalibrationParams(
      static_cast<ScoreTransformation>(
          score_calibration_options.score_transformation()),
      score_calibration_options.default_score(), score_calibration_file,
      label_map_items);
}

}  // namespace tflite::task::vision
