/*
 * Projects lists of detections through a 4x4 matrix that arrives on its own stream at the same
 * timestamp. GetContract pairs each indexed DETECTIONS input with the output of the same index.
 * Process copies each list that is present, rewrites its key points and box in place through
 * ProjectDetection, and emits the copy at the input timestamp. A timestamp with no matrix produces
 * no output on any stream.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/detection.pb.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using ::kavemi::Detection;
using ::kavemi::LocationData;
using Matrix4x4 = std::array<float, 16>;

// Indexed tag: several DETECTIONS streams may be given, and each is paired with the output of the
// same index.
constexpr char kDetections[] = "DETECTIONS";
constexpr char kProjectionMatrix[] = "PROJECTION_MATRIX";

struct Point {
  float x;
  float y;
};

// Row-major 4x4 matrix applied to (x, y, 0, 1).
Point Project(const Matrix4x4& m, Point p) {
  // Only the x and y rows are read. Because z is zero, columns 2 and 6 drop out, and the bottom
  // row is ignored, so there is no perspective divide. Example: m[0] = 0.5 and m[3] = 0.25 map x =
  // 1 to 0.75.
  return {m[0] * p.x + m[1] * p.y + m[3], m[4] * p.x + m[5] * p.y + m[7]};
}

absl::Status ProjectDetection(const Matrix4x4& m, Detection& detection) {
  LocationData* location = detection.mutable_location_data();
  // The format is checked before anything is changed, so any other format fails the whole Process
  // call.
  RET_CHECK(location->format() == LocationData::RELATIVE_BOUNDING_BOX);
  for (auto& keypoint : *location->mutable_relative_keypoints()) {
    const Point p = Project(m, {keypoint.x(), keypoint.y()});
    keypoint.set_x(p.x);
    keypoint.set_y(p.y);
  }
  // A rotated box becomes the upright box enclosing it.
  auto* box = location->mutable_relative_bounding_box();
  const float right = box->xmin() + box->width();
  const float bottom = box->ymin() + box->height();
  float xmin = std::numeric_limits<float>::max();
  float ymin = std::numeric_limits<float>::max();
  float xmax = std::numeric_limits<float>::lowest();
  float ymax = std::numeric_limits<float>::lowest();
  // All four corners are projected because after a rotation any corner can be the extreme one. A
  // quarter turn maps box (0.1, 0.2, 0.3, 0.1) to (0.7, 0.1, 0.1, 0.3).
  for (const Point corner :
       {Point{box->xmin(), box->ymin()}, Point{right, box->ymin()},
        Point{right, bottom}, Point{box->xmin(), bottom}}) {
    const Point p = Project(m, corner);
    xmin = std::min(xmin, p.x);
    ymin = std::min(ymin, p.y);
    xmax = std::max(xmax, p.x);
    ymax = std::max(ymax, p.y);
  }
  box->set_xmin(xmin);
  box->set_ymin(ymin);
  box->set_width(xmax - xmin);
  box->set_height(ymax - ymin);
  return absl::OkStatus();
}

}  // namespace

// Maps relative detections into another frame, e.g. from a model's input
// tensor back onto the image, with the matrix the tensor step supplies.
class DetectionProjectionCalculator : public CalculatorBase {
 public:
  ~DetectionProjectionCalculator() override = default;
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};
REGISTER_CALCULATOR(DetectionProjectionCalculator);

absl::Status DetectionProjectionCalculator::GetContract(
    CalculatorContract* cc) {
  RET_CHECK(cc->Inputs().HasTag(kDetections) &&
            cc->Inputs().HasTag(kProjectionMatrix))
      << "Missing one or more input streams.";
  RET_CHECK(cc->Inputs().NumEntries(kDetections) ==
            cc->Outputs().NumEntries(kDetections))
      << "Same number of DETECTIONS input and output is required.";
  for (int i = 0; i < cc->Inputs().NumEntries(kDetections); ++i) {
    cc->Inputs().Get(kDetections, i).Set<std::vector<Detection>>();
    cc->Outputs().Get(kDetections, i).Set<std::vector<Detection>>();
  }
  cc->Inputs().Get(kProjectionMatrix, 0).Set<Matrix4x4>();
  return absl::OkStatus();
}

absl::Status DetectionProjectionCalculator::Open(CalculatorContext* cc) {
  // Outputs keep the input timestamp, so downstream nodes need not wait for this node to advance
  // its timestamp bound.
  cc->SetOffset(TimestampDiff(0));
  return absl::OkStatus();
}

absl::Status DetectionProjectionCalculator::Process(CalculatorContext* cc) {
  const auto& matrix_input = cc->Inputs().Get(kProjectionMatrix, 0);
  // Without a matrix nothing is projected, and no stream gets a packet at this timestamp.
  if (matrix_input.IsEmpty()) return absl::OkStatus();
  const Matrix4x4 matrix = matrix_input.Get<Matrix4x4>();
  for (int i = 0; i < cc->Inputs().NumEntries(kDetections); ++i) {
    const auto& input = cc->Inputs().Get(kDetections, i);
    if (input.IsEmpty()) continue;
    // The input list is copied and the copy is projected in place, so the input packet's contents
    // stay unchanged.
    auto projected = std::make_unique<std::vector<Detection>>(
        input.Get<std::vector<Detection>>());
    for (Detection& detection : *projected) {
      // The first failing detection ends Process with its error, even though lists of lower
      // indices were already emitted.
      RETURN_IF_ERROR(ProjectDetection(matrix, detection));
    }
    cc->Outputs()
        .Get(kDetections, i)
        .Add(projected.release(), cc->InputTimestamp());
  }
  return absl::OkStatus();
}

}  // namespace orvanta
