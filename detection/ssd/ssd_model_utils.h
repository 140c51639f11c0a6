#ifndef DETECTION_SSD_SSD_MODEL_UTILS_H_
#define DETECTION_SSD_SSD_MODEL_UTILS_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "detection/ssd/face_detector_metadata_generated.h"
#include "segmentation/image_tensor_conversion.h"

namespace kavemi::nubrix {

// What the detector graph needs to know of a face-detection model.
struct SsdModelSpec {
  struct OutputSpec {
    struct ClassificationSpec {
      // A class that never yields a detection.
      bool ignored = false;
      // The key points, into the box row's pairs, of this class.
      std::vector<int32_t> keypoint_indices;
    };
    std::vector<ClassificationSpec> classifications;
    float nms_iou_threshold = 0.0f;
  };

  int32_t input_width = 0;
  int32_t input_height = 0;
  int32_t input_channels = 0;
  float range_min = -1.0f;
  float range_max = 1.0f;
  Border border = Border::kZero;
  bool keep_aspect_ratio = true;
  OutputSpec output;
};

// Most key points a face-detector model may declare: a row of key points
// stays small, and so does the list of a class's key points.
inline constexpr int32_t kMaxKeypoints = 1024;

// Reads the input size and range, the suppression threshold and the classes
// of a model carrying "FDMD" face-detector metadata. A key point count
// outside [0, kMaxKeypoints] is refused. On failure `spec` is partly written
// and must not be used.
absl::Status ReadSsdSpec(absl::Span<const char> model_data, SsdModelSpec* spec);

// The metadata's classes; without a list, one class with key points 0 to
// `num_keypoints` - 1 (at most kMaxKeypoints of them: callers refuse larger
// counts first). Never empty.
std::vector<SsdModelSpec::OutputSpec::ClassificationSpec>
GetClassificationSpecs(
    const research::nubrix::api::fb::FaceDetectorMetadata& metadata);

}  // namespace kavemi::nubrix

#endif  // DETECTION_SSD_SSD_MODEL_UTILS_H_
