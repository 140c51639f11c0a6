#ifndef IMAGE_SEARCH_TASK_VISION_UTILS_SCORE_CALIBRATION_H_
#define IMAGE_SEARCH_TASK_VISION_UTILS_SCORE_CALIBRATION_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "image_search/task/vision/core/label_map_item.h"

namespace tflite {
struct ScoreCalibrationOptions;
}  // namespace tflite

namespace tflite::task::vision {

// One calibration curve: scale / (1 + exp(-(slope * f(x) + offset))).
struct Sigmoid {
  std::string label;
  float slope = 0;
  float offset = 0;
  // Upper bound of the calibrated score.
  float scale = 1;
  // Raw scores below it get the default score.
  std::optional<float> min_uncalibrated_score;
};

// Same values as the metadata schema's score transformation type.
enum class ScoreTransformation {
  kIDENTITY = 0,
  kLOG = 1,
  kINVERSE_LOGISTIC = 2,
};

struct SigmoidCalibrationParameters {
  std::vector<Sigmoid> sigmoid;
  std::optional<Sigmoid> default_sigmoid;
  float default_score = 0;
  ScoreTransformation score_transformation = ScoreTransformation::kIDENTITY;
};

// Per-label sigmoid calibration of raw class scores. Written only by
// InitializeFromParameters; concurrent reads afterwards need no lock.
class ScoreCalibration {
 public:
  absl::Status InitializeFromParameters(
      const SigmoidCalibrationParameters& params);

  std::optional<Sigmoid> FindSigmoidParameters(absl::string_view label) const;
  float ComputeCalibratedScore(absl::string_view label,
                               float uncalibrated_score) const;

 private:
  SigmoidCalibrationParameters sigmoid_parameters_;
  absl::flat_hash_map<std::string, Sigmoid> sigmoid_parameters_map_;
};

// Parses a calibration file (one "scale,slope,offset[,min_score]" line per
// label-map item; an empty line means no curve) into parameters.
absl::StatusOr<SigmoidCalibrationParameters> BuildSigmoidCalibrationParams(
    const tflite::ScoreCalibrationOptions& score_calibration_options,
    absl::string_view score_calibration_file,
    const std::vector<LabelMapItem>& label_map_items);

// The same from the transformation and default score given directly.
absl::StatusOr<SigmoidCalibrationParameters> BuildSigmoidCalibrationParams(
    ScoreTransformation score_transformation, float default_score,
    absl::string_view score_calibration_file,
    const std::vector<LabelMapItem>& label_map_items);

}  // namespace tflite::task::vision

#endif  // IMAGE_SEARCH_TASK_VISION_UTILS_SCORE_CALIBRATION_H_
