/*
 * Converts a detection, or a list of them, into one rect or a list of rects, in pixels or
 * normalized; the single output stream present decides which. Open reads the options and turns
 * rotation on only when a start key point index is set. Process reads the optional image size
 * through GetDetectionSpec. For each detection converted, it then calls the virtual
 * DetectionToRect or DetectionToNormalizedRect and, when rotating, ComputeRotation, so a derived
 * class can replace any step. Position and size come from a box or from the span of key points.
 */
#include "calculators/util/detections_to_rects_calculator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using ::kavemi::Detection;
using ::kavemi::DetectionsToRectsCalculatorOptions;
using ::kavemi::LocationData;

constexpr char kDetectionTag[] = "DETECTION";
constexpr char kDetectionsTag[] = "DETECTIONS";
// Optional (width, height) in pixels. It is required when rotating and for pixel rects built from
// key points.
constexpr char kDetectionsImageSizeTag[] = "IMAGE_SIZE";
constexpr char kDetectionsRectTag[] = "RECT";
constexpr char kDetectionsNormRectTag[] = "NORM_RECT";
constexpr char kDetectionsRectsTag[] = "RECTS";
constexpr char kDetectionsNormRectsTag[] = "NORM_RECTS";

constexpr double kPi = 3.141592653589793;

// Into [-pi, pi).
float NormalizeRadians(double angle) {
  // Subtracts whole turns. Angle pi gives floor(1) = 1 and so -pi, which is why the range is open
  // at pi; 3pi/2 gives -pi/2.
  return static_cast<float>(angle -
                            2 * kPi * std::floor((angle + kPi) / (2 * kPi)));
}

absl::Status NormRectFromKeyPoints(const LocationData& location_data,
                                   NormalizedRect* rect) {
  // Fewer than two key points fail. The rect is the axis-aligned span of all key points, and no
  // rotation is set here.
  RET_CHECK_GT(location_data.relative_keypoints_size(), 1)
      << "2 or more key points required to calculate a rect.";
  float xmin = std::numeric_limits<float>::max();
  float ymin = std::numeric_limits<float>::max();
  float xmax = std::numeric_limits<float>::lowest();
  float ymax = std::numeric_limits<float>::lowest();
  for (const auto& keypoint : location_data.relative_keypoints()) {
    xmin = std::min(xmin, keypoint.x());
    ymin = std::min(ymin, keypoint.y());
    xmax = std::max(xmax, keypoint.x());
    ymax = std::max(ymax, keypoint.y());
  }
  // Example: key points (0.2, 0.4) and (0.6, 0.1) give center (0.4, 0.25), width 0.4 and height
  // 0.3.
  rect->set_x_center((xmin + xmax) * 0.5f);
  rect->set_y_center((ymin + ymax) * 0.5f);
  rect->set_width(xmax - xmin);
  rect->set_height(ymax - ymin);
  return absl::OkStatus();
}

// Converts every detection (or the first), rotating when asked.
template <typename RectT, typename Convert, typename Rotate>
absl::Status ConvertAll(const std::vector<Detection>& detections, bool all,
                        bool rotate, Convert convert, Rotate rotate_fn,
                        std::vector<RectT>& rects) {
  // Process returns before calling this on an empty list, so the first detection exists when only
  // one is converted.
  const size_t count = all ? detections.size() : 1;
  rects.resize(count);
  for (size_t i = 0; i < count; ++i) {
    RETURN_IF_ERROR(convert(detections[i], &rects[i]));
    if (rotate) {
      float rotation;
      // Rotation is set after conversion, so it replaces any rotation the conversion wrote.
      RETURN_IF_ERROR(rotate_fn(detections[i], &rotation));
      rects[i].set_rotation(rotation);
    }
  }
  return absl::OkStatus();
}

}  // namespace

REGISTER_CALCULATOR(DetectionsToRectsCalculator);

absl::Status DetectionsToRectsCalculator::GetContract(CalculatorContract* cc) {
  // XOR requires exactly one input form; Process then uses the presence of DETECTION to choose how
  // to read the input.
  RET_CHECK(cc->Inputs().HasTag(kDetectionTag) ^
            cc->Inputs().HasTag(kDetectionsTag))
      << "Exactly one of DETECTION or DETECTIONS input stream should be "
         "provided.";
  // Exactly one output is allowed, and in Process that output alone decides pixel versus
  // normalized and single versus list.
  RET_CHECK_EQ((cc->Outputs().HasTag(kDetectionsNormRectTag) ? 1 : 0) +
                   (cc->Outputs().HasTag(kDetectionsRectTag) ? 1 : 0) +
                   (cc->Outputs().HasTag(kDetectionsNormRectsTag) ? 1 : 0) +
                   (cc->Outputs().HasTag(kDetectionsRectsTag) ? 1 : 0),
               1)
      << "Exactly one of NORM_RECT, RECT, NORM_RECTS or RECTS output stream "
         "should be provided.";
  if (cc->Inputs().HasTag(kDetectionTag)) {
    cc->Inputs().Get(kDetectionTag, 0).Set<Detection>();
  }
  if (cc->Inputs().HasTag(kDetectionsTag)) {
    cc->Inputs().Get(kDetectionsTag, 0).Set<std::vector<Detection>>();
  }
  if (cc->Inputs().HasTag(kDetectionsImageSizeTag)) {
    cc->Inputs().Get(kDetectionsImageSizeTag, 0).Set<std::pair<int, int>>();
  }
  if (cc->Outputs().HasTag(kDetectionsRectTag)) {
    cc->Outputs().Get(kDetectionsRectTag, 0).Set<Rect>();
  }
  if (cc->Outputs().HasTag(kDetectionsNormRectTag)) {
    cc->Outputs().Get(kDetectionsNormRectTag, 0).Set<NormalizedRect>();
  }
  if (cc->Outputs().HasTag(kDetectionsRectsTag)) {
    cc->Outputs().Get(kDetectionsRectsTag, 0).Set<std::vector<Rect>>();
  }
  if (cc->Outputs().HasTag(kDetectionsNormRectsTag)) {
    cc->Outputs()
        .Get(kDetectionsNormRectsTag, 0)
        .Set<std::vector<NormalizedRect>>();
  }
  return absl::OkStatus();
}

absl::Status DetectionsToRectsCalculator::Open(CalculatorContext* cc) {
  cc->SetOffset(TimestampDiff(0));
  options_ = cc->Options<DetectionsToRectsCalculatorOptions>();
  // Rotation turns on only through the start index. When it does, the checks below require the end
  // index, exactly one angle option and the IMAGE_SIZE input, and Open fails without them.
  if (options_.has_rotation_vector_start_keypoint_index()) {
    RET_CHECK(options_.has_rotation_vector_end_keypoint_index());
    RET_CHECK(options_.has_rotation_vector_target_angle() ^
              options_.has_rotation_vector_target_angle_degrees());
    RET_CHECK(cc->Inputs().HasTag(kDetectionsImageSizeTag));
    // Degrees are converted to radians: 90 gives about 1.5708.
    target_angle_ =
        options_.has_rotation_vector_target_angle()
            ? options_.rotation_vector_target_angle()
            : static_cast<float>(
                  options_.rotation_vector_target_angle_degrees() * kPi / 180);
    start_keypoint_index_ = options_.rotation_vector_start_keypoint_index();
    end_keypoint_index_ = options_.rotation_vector_end_keypoint_index();
    rotate_ = true;
  }
  // When this option is set, an empty list still produces a zero rect at this timestamp instead of
  // nothing.
  output_zero_rect_for_empty_detections_ =
      options_.output_zero_rect_for_empty_detections();
  return absl::OkStatus();
}

absl::Status DetectionsToRectsCalculator::Process(CalculatorContext* cc) {
  const bool single = cc->Inputs().HasTag(kDetectionTag);
  const auto& input =
      cc->Inputs().Get(single ? kDetectionTag : kDetectionsTag, 0);
  // A timestamp with no detections packet produces no output.
  if (input.IsEmpty()) return absl::OkStatus();
  // Rotation needs the image size, so a timestamp without it is skipped without an error.
  if (rotate_ && cc->Inputs().Get(kDetectionsImageSizeTag, 0).IsEmpty()) {
    return absl::OkStatus();
  }
  std::vector<Detection> single_detection;
  // A single detection is wrapped in a one-element list so that both input forms take the same
  // path.
  if (single) single_detection.push_back(input.Get<Detection>());
  const std::vector<Detection>& detections =
      single ? single_detection : input.Get<std::vector<Detection>>();

  if (detections.empty()) {
    if (!output_zero_rect_for_empty_detections_) return absl::OkStatus();
    if (cc->Outputs().HasTag(kDetectionsRectTag)) {
      cc->Outputs()
          .Get(kDetectionsRectTag, 0)
          .Add(new Rect(), cc->InputTimestamp());
    }
    if (cc->Outputs().HasTag(kDetectionsNormRectTag)) {
      cc->Outputs()
          .Get(kDetectionsNormRectTag, 0)
          .Add(new NormalizedRect(), cc->InputTimestamp());
    }
    // NORM_RECTS gets a list holding one zero rect, not an empty list.
    if (cc->Outputs().HasTag(kDetectionsNormRectsTag)) {
      cc->Outputs()
          .Get(kDetectionsNormRectsTag, 0)
          .Add(new std::vector<NormalizedRect>(1), cc->InputTimestamp());
    }
    return absl::OkStatus();
  }

  const DetectionSpec spec = GetDetectionSpec(cc);
  // These lambdas call the virtual methods, so overrides in derived calculators apply, and every
  // detection shares one spec.
  const auto rotate = [&](const Detection& detection, float* rotation) {
    return ComputeRotation(detection, spec, rotation);
  };
  const auto to_rect = [&](const Detection& detection, Rect* rect) {
    return DetectionToRect(detection, spec, rect);
  };
  const auto to_norm_rect = [&](const Detection& detection,
                                NormalizedRect* rect) {
    return DetectionToNormalizedRect(detection, spec, rect);
  };
  const bool pixels = cc->Outputs().HasTag(kDetectionsRectTag) ||
                      cc->Outputs().HasTag(kDetectionsRectsTag);
  const bool all = cc->Outputs().HasTag(kDetectionsRectsTag) ||
                   cc->Outputs().HasTag(kDetectionsNormRectsTag);
  // GetContract guarantees exactly one of these four tags, so the final branch means NORM_RECTS.
  const std::string tag =
      cc->Outputs().HasTag(kDetectionsRectTag)       ? kDetectionsRectTag
      : cc->Outputs().HasTag(kDetectionsNormRectTag) ? kDetectionsNormRectTag
      : cc->Outputs().HasTag(kDetectionsRectsTag)    ? kDetectionsRectsTag
                                                     : kDetectionsNormRectsTag;
  auto& output = cc->Outputs().Get(tag, 0);
  if (pixels) {
    auto rects = std::make_unique<std::vector<Rect>>();
    RETURN_IF_ERROR(
        ConvertAll(detections, all, rotate_, to_rect, rotate, *rects));
    if (all) {
      output.Add(rects.release(), cc->InputTimestamp());
    } else {
      // Only the first detection was converted, and only its rect is emitted.
      output.Add(new Rect(std::move((*rects)[0])), cc->InputTimestamp());
    }
  } else {
    auto rects = std::make_unique<std::vector<NormalizedRect>>();
    RETURN_IF_ERROR(
        ConvertAll(detections, all, rotate_, to_norm_rect, rotate, *rects));
    if (all) {
      output.Add(rects.release(), cc->InputTimestamp());
    } else {
      output.Add(new NormalizedRect(std::move((*rects)[0])),
                 cc->InputTimestamp());
    }
  }
  return absl::OkStatus();
}

absl::Status DetectionsToRectsCalculator::DetectionToRect(
    const Detection& detection, const DetectionSpec& detection_spec,
    Rect* rect) {
  const LocationData& location_data = detection.location_data();
  // Key point mode ignores the location format and needs the image size, because the span is
  // computed in normalized units and then scaled.
  if (options_.conversion_mode() ==
      DetectionsToRectsCalculatorOptions::USE_KEYPOINTS) {
    RET_CHECK(detection_spec.image_size.has_value())
        << "Rect with absolute coordinates calculation requires image size.";
    const auto [width, height] = *detection_spec.image_size;
    NormalizedRect norm_rect;
    RETURN_IF_ERROR(NormRectFromKeyPoints(location_data, &norm_rect));
    // Values are rounded to the nearest pixel: x_center 0.4 on a 640-wide image gives 256.
    rect->set_x_center(
        static_cast<int32_t>(std::lround(norm_rect.x_center() * width)));
    rect->set_y_center(
        static_cast<int32_t>(std::lround(norm_rect.y_center() * height)));
    rect->set_height(
        static_cast<int32_t>(std::lround(norm_rect.height() * height)));
    rect->set_width(
        static_cast<int32_t>(std::lround(norm_rect.width() * width)));
    return absl::OkStatus();
  }
  // Box mode accepts only pixel boxes; a relative box fails here.
  RET_CHECK(location_data.format() == LocationData::BOUNDING_BOX)
      << "Only Detection with formats of BOUNDING_BOX can be converted to "
         "Rect";
  const auto& box = location_data.bounding_box();
  // In 64 bits: extreme boxes from frame data must not overflow.
  rect->set_x_center(
      static_cast<int32_t>(int64_t{box.xmin()} + box.width() / 2));
  // Both centers add half the size with integer division: ymin 10 and height 5 give 12.
  rect->set_y_center(
      static_cast<int32_t>(int64_t{box.ymin()} + box.height() / 2));
  rect->set_height(box.height());
  rect->set_width(box.width());
  return absl::OkStatus();
}

absl::Status DetectionsToRectsCalculator::DetectionToNormalizedRect(
    const Detection& detection, const DetectionSpec& /*detection_spec*/,
    NormalizedRect* rect) {
  const LocationData& location_data = detection.location_data();
  if (options_.conversion_mode() ==
      DetectionsToRectsCalculatorOptions::USE_KEYPOINTS) {
    // The spec is unused here; key point mode delegates to the span helper.
    return NormRectFromKeyPoints(location_data, rect);
  }
  // Box mode accepts only relative boxes; a pixel box fails here.
  RET_CHECK(location_data.format() == LocationData::RELATIVE_BOUNDING_BOX)
      << "Only Detection with formats of RELATIVE_BOUNDING_BOX can be "
         "converted to NormalizedRect";
  const auto& box = location_data.relative_bounding_box();
  // Example: xmin 0.1 and width 0.3 give x_center 0.25.
  rect->set_x_center(box.xmin() + box.width() * 0.5f);
  rect->set_y_center(box.ymin() + box.height() * 0.5f);
  rect->set_height(box.height());
  rect->set_width(box.width());
  return absl::OkStatus();
}

absl::Status DetectionsToRectsCalculator::ComputeRotation(
    const Detection& detection, const DetectionSpec& detection_spec,
    float* rotation) {
  const auto& image_size = detection_spec.image_size;
  RET_CHECK(image_size) << "Image size is required to calculate rotation";
  // The indices come from the graph's options, the key points from a model.
  const int num_keypoints = detection.location_data().relative_keypoints_size();
  // A detection with fewer key points than the indices need fails Process, and the message gives
  // both indices and the count.
  RET_CHECK(start_keypoint_index_ >= 0 &&
            start_keypoint_index_ < num_keypoints && end_keypoint_index_ >= 0 &&
            end_keypoint_index_ < num_keypoints)
      << "Rotation key points " << start_keypoint_index_ << " and "
      << end_keypoint_index_ << " are not among the detection's "
      << num_keypoints << " key points.";
  const auto& start =
      detection.location_data().relative_keypoints(start_keypoint_index_);
  const auto& end =
      detection.location_data().relative_keypoints(end_keypoint_index_);
  const float width = static_cast<float>(image_size->first);
  const float height = static_cast<float>(image_size->second);
  // Relative key points are scaled to pixels so the angle is measured in pixels. Example: on a
  // 100x100 image, start (0.5, 0.5) and end (0.5, 0.25) give angle atan2(25, 0) = pi/2, so a 90
  // degree target yields rotation 0. An end at (0.75, 0.5) gives angle 0 and rotation pi/2.
  const float x0 = start.x() * width;
  const float y0 = start.y() * height;
  const float x1 = end.x() * width;
  const float y1 = end.y() * height;
  // Rows grow downwards: negate y so that angles count counter-clockwise.
  const float angle = std::atan2(-(y1 - y0), x1 - x0);
  *rotation = NormalizeRadians(target_angle_ - angle);
  return absl::OkStatus();
}

DetectionSpec DetectionsToRectsCalculator::GetDetectionSpec(
    const CalculatorContext* cc) {
  DetectionSpec spec;
  if (cc->Inputs().HasTag(kDetectionsImageSizeTag)) {
    const auto& input = cc->Inputs().Get(kDetectionsImageSizeTag, 0);
    // The image size is filled only when the stream exists and has a packet at this timestamp;
    // otherwise any conversion that needs it fails its own check.
    if (!input.IsEmpty()) spec.image_size = input.Get<std::pair<int, int>>();
  }
  return spec;
}

}  // namespace orvanta
