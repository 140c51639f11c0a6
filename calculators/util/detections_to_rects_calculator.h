#ifndef CALCULATORS_UTIL_DETECTIONS_TO_RECTS_CALCULATOR_H_
#define CALCULATORS_UTIL_DETECTIONS_TO_RECTS_CALCULATOR_H_

#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "calculators/util/detections_to_rects_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/detection.pb.h"
#include "framework/formats/rect.pb.h"

namespace orvanta {

// What a conversion may need besides the detection.
struct DetectionSpec {
  // (width, height) in pixels, when known at this timestamp.
  std::optional<std::pair<int, int>> image_size;
};

// Turns detections into rectangles (pixel or normalized, the first one or
// all), from their boxes or the span of their key points, optionally turned
// by the angle between two key points against a target angle. Derived
// calculators may replace the conversions.
class DetectionsToRectsCalculator : public CalculatorBase {
 public:
  ~DetectionsToRectsCalculator() override = default;
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 protected:
  virtual absl::Status DetectionToRect(const kavemi::Detection& detection,
                                       const DetectionSpec& detection_spec,
                                       Rect* rect);
  virtual absl::Status DetectionToNormalizedRect(
      const kavemi::Detection& detection, const DetectionSpec& detection_spec,
      NormalizedRect* rect);
  // Radians in [-pi, pi).
  virtual absl::Status ComputeRotation(const kavemi::Detection& detection,
                                       const DetectionSpec& detection_spec,
                                       float* rotation);
  virtual DetectionSpec GetDetectionSpec(const CalculatorContext* cc);

  kavemi::DetectionsToRectsCalculatorOptions options_;
  bool rotate_ = false;
  int start_keypoint_index_ = 0;
  int end_keypoint_index_ = 0;
  float target_angle_ = 0.0f;
  bool output_zero_rect_for_empty_detections_ = false;
};

}  // namespace orvanta

#endif  // CALCULATORS_UTIL_DETECTIONS_TO_RECTS_CALCULATOR_H_
