#ifndef IMAGE_SEARCH_TASK_VISION_IMAGE_CLASSIFIER_H_
#define IMAGE_SEARCH_TASK_VISION_IMAGE_CLASSIFIER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "compat/tflite/c_api.h"
#include "image_search/task/metadata/metadata_extractor.h"
#include "image_search/task/core/tflite_engine.h"
#include "image_search/task/proto/bounding_box.pb.h"
#include "image_search/task/proto/classifications.pb.h"
#include "image_search/task/proto/classifier_client_options.pb.h"
#include "image_search/task/vision/base_vision_task_api.h"
#include "image_search/task/vision/core/frame_buffer.h"
#include "image_search/task/vision/core/label_map_item.h"
#include "image_search/task/vision/utils/score_calibration.h"

namespace tflite::task::vision {

// What the classifier knows of one model output.
struct ClassificationHead {
  std::string name;
  // One item per class, in class-index order; empty without labels.
  std::vector<LabelMapItem> label_map_items;
  float score_threshold = 0;
  std::optional<SigmoidCalibrationParameters> calibration_params;
};

// Builds a head from the metadata of one output tensor: labels (and display
// names in `display_names_locale`), the default threshold and the score
// calibration.
absl::StatusOr<ClassificationHead> BuildClassificationHead(
    const tflite::metadata::ModelMetadataExtractor& metadata_extractor,
    const tflite::TensorMetadata& output_tensor_metadata,
    absl::string_view display_names_locale);

// Classifies a frame (or a region of it) with a model of one or more
// classification outputs: dequantise, calibrate, sort, threshold, filter by
// class name, cut to `max_results`, then name the classes. One Classify at a
// time per object.
class ImageClassifier
    : public BaseVisionTaskApi<optarin::ClassificationResult> {
 public:
  using BaseVisionTaskApi::BaseVisionTaskApi;

  // Takes the options, then runs PreInit, CheckAndSetInputs,
  // CheckAndSetOutputs, CheckAndSetClassNameSet and PostInit. The model and
  // interpreter must be built by PreInit at the latest.
  absl::Status Init(std::unique_ptr<optarin::ClassifierClientOptions> options);

  absl::StatusOr<optarin::ClassificationResult> Classify(
      const FrameBuffer& frame_buffer, const optarin::BoundingBox& roi);

 protected:
  absl::StatusOr<optarin::ClassificationResult> Postprocess(
      const std::vector<const TfLiteTensor*>& output_tensors,
      const FrameBuffer& frame_buffer,
      const optarin::BoundingBox& roi) override;

  virtual absl::Status PreInit();
  virtual absl::Status PostInit();

  absl::Status CheckAndSetOutputs();
  absl::Status CheckAndSetClassNameSet();
  absl::Status InitScoreCalibrations();
  absl::Status FillResultsFromLabelMaps(
      optarin::ClassificationResult* result) const;

  std::unique_ptr<optarin::ClassifierClientOptions> options_;
  std::vector<ClassificationHead> classification_heads_;
  int num_outputs_ = 0;
  bool has_uint8_outputs_ = false;
  struct ClassNameSet {
    absl::flat_hash_set<std::string> values;
    bool is_whitelist = false;
  };
  ClassNameSet class_name_set_;
  // One slot per head; null where the head is not calibrated.
  std::vector<std::unique_ptr<ScoreCalibration>> score_calibrations_;
};

}  // namespace tflite::task::vision

#endif  // IMAGE_SEARCH_TASK_VISION_IMAGE_CLASSIFIER_H_
