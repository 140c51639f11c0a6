/*
 * Moves, squares and scales one rect or a list of rects, pixel or normalized, taken from exactly
 * one of four inputs. Each result goes out with the same type on the untagged output, at the
 * input's timestamp. The rotation, plus any rotation the options add, orients the shift: the
 * centre moves by shift_x × width and shift_y × height along the rect's own axes. After the shift
 * the sides can be made square, on the long or the short side, and are then scaled. Normalized
 * rects also need an IMAGE_SIZE packet (width, height), so that shifting and squaring work in
 * pixel proportions and convert back. Pixel results are truncated to int32 with saturation, and a
 * missing input packet produces no output.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "calculators/util/rect_transformation_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/rect.pb.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using ::kavemi::RectTransformationCalculatorOptions;

constexpr char kTransformNormRectTag[] = "NORM_RECT";
constexpr char kTransformNormRectsTag[] = "NORM_RECTS";
constexpr char kTransformRectTag[] = "RECT";
constexpr char kTransformRectsTag[] = "RECTS";
constexpr char kImageSizeTag[] = "IMAGE_SIZE";

// Kept in double so that degree conversion and angle wrapping lose no precision before the cast to
// float.
constexpr double kTransformPi = 3.141592653589793;

// Truncates toward zero. Rects come from frame data, so values beyond int32
// saturate and NaN gives 0 instead of undefined behaviour.
int32_t Truncate(float value) {
  if (std::isnan(value)) return 0;
  // 2147483648.0f is 2^31, which float holds exactly, while int32 max is not representable, so any
  // value from 2^31 up saturates. -2^31 is exact, so only values below it saturate.
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

// Shifts (along the rect's own axes), squares and scales rects.
class RectTransformationCalculator : public CalculatorBase {
 public:
  ~RectTransformationCalculator() override = default;
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  // The angle that orients the shift.
  float ComputeNewRotation(float rotation) const;
  // Works in place; the centre and sides are truncated to integers.
  void TransformRect(Rect* rect) const;
  // Needs the image size because the shift and the square are taken in pixel proportions.
  void TransformNormalizedRect(NormalizedRect* rect, int image_width,
                               int image_height) const;

  RectTransformationCalculatorOptions options_;
};
REGISTER_CALCULATOR(RectTransformationCalculator);

absl::Status RectTransformationCalculator::GetContract(CalculatorContract* cc) {
  // Exactly one of the four rect tags; the output is untagged index 0, typed to match the input.
  RET_CHECK((cc->Inputs().HasTag(kTransformNormRectTag) ? 1 : 0) +
                (cc->Inputs().HasTag(kTransformNormRectsTag) ? 1 : 0) +
                (cc->Inputs().HasTag(kTransformRectTag) ? 1 : 0) +
                (cc->Inputs().HasTag(kTransformRectsTag) ? 1 : 0) ==
            1);
  if (cc->Inputs().HasTag(kTransformRectTag)) {
    cc->Inputs().Get(kTransformRectTag, 0).Set<Rect>();
    cc->Outputs().Get("", 0).Set<Rect>();
  }
  if (cc->Inputs().HasTag(kTransformRectsTag)) {
    cc->Inputs().Get(kTransformRectsTag, 0).Set<std::vector<Rect>>();
    cc->Outputs().Get("", 0).Set<std::vector<Rect>>();
  }
  if (cc->Inputs().HasTag(kTransformNormRectTag) ||
      cc->Inputs().HasTag(kTransformNormRectsTag)) {
    // Only normalized inputs need IMAGE_SIZE, read in Process as (width, height).
    RET_CHECK(cc->Inputs().HasTag(kImageSizeTag));
    cc->Inputs().Get(kImageSizeTag, 0).Set<std::pair<int, int>>();
  }
  if (cc->Inputs().HasTag(kTransformNormRectTag)) {
    cc->Inputs().Get(kTransformNormRectTag, 0).Set<NormalizedRect>();
    cc->Outputs().Get("", 0).Set<NormalizedRect>();
  }
  if (cc->Inputs().HasTag(kTransformNormRectsTag)) {
    cc->Inputs()
        .Get(kTransformNormRectsTag, 0)
        .Set<std::vector<NormalizedRect>>();
    cc->Outputs().Get("", 0).Set<std::vector<NormalizedRect>>();
  }
  return absl::OkStatus();
}

absl::Status RectTransformationCalculator::Open(CalculatorContext* cc) {
  cc->SetOffset(TimestampDiff(0));
  options_ = cc->Options<RectTransformationCalculatorOptions>();
  // rotation and rotation_degrees are mutually exclusive, and so are square_long and square_short.
  RET_CHECK(!(options_.has_rotation() && options_.has_rotation_degrees()));
  RET_CHECK(!(options_.has_square_long() && options_.has_square_short()));
  return absl::OkStatus();
}

absl::Status RectTransformationCalculator::Process(CalculatorContext* cc) {
  auto& output = cc->Outputs().Get("", 0);
  // Pixel inputs are handled first and return. An empty input writes nothing at that timestamp.
  if (cc->Inputs().HasTag(kTransformRectTag)) {
    const auto& input = cc->Inputs().Get(kTransformRectTag, 0);
    if (input.IsEmpty()) return absl::OkStatus();
    auto rect = std::make_unique<Rect>(input.Get<Rect>());
    TransformRect(rect.get());
    output.Add(rect.release(), cc->InputTimestamp());
    return absl::OkStatus();
  }
  if (cc->Inputs().HasTag(kTransformRectsTag)) {
    const auto& input = cc->Inputs().Get(kTransformRectsTag, 0);
    if (input.IsEmpty()) return absl::OkStatus();
    auto rects =
        std::make_unique<std::vector<Rect>>(input.Get<std::vector<Rect>>());
    for (Rect& rect : *rects) TransformRect(&rect);
    output.Add(rects.release(), cc->InputTimestamp());
    return absl::OkStatus();
  }
  const auto& size_input = cc->Inputs().Get(kImageSizeTag, 0);
  const bool single = cc->Inputs().HasTag(kTransformNormRectTag);
  const auto& input = cc->Inputs().Get(
      single ? kTransformNormRectTag : kTransformNormRectsTag, 0);
  // Both the rect and the image size must arrive at this timestamp, otherwise nothing is output.
  if (input.IsEmpty() || size_input.IsEmpty()) return absl::OkStatus();
  const auto [width, height] = size_input.Get<std::pair<int, int>>();
  if (single) {
    auto rect = std::make_unique<NormalizedRect>(input.Get<NormalizedRect>());
    TransformNormalizedRect(rect.get(), width, height);
    output.Add(rect.release(), cc->InputTimestamp());
  } else {
    auto rects = std::make_unique<std::vector<NormalizedRect>>(
        input.Get<std::vector<NormalizedRect>>());
    for (NormalizedRect& rect : *rects) {
      TransformNormalizedRect(&rect, width, height);
    }
    output.Add(rects.release(), cc->InputTimestamp());
  }
  return absl::OkStatus();
}

// With neither rotation option set, the input angle is returned unchanged and unwrapped. Otherwise
// the sum is wrapped into [-pi, pi). For example 4 gives floor((4 + pi)/(2pi)) = 1, so 4 - 2pi ≈
// -2.283, and pi maps to -pi.
float RectTransformationCalculator::ComputeNewRotation(float rotation) const {
  if (options_.has_rotation()) {
    rotation += options_.rotation();
  } else if (options_.has_rotation_degrees()) {
    // The degrees are converted in double before adding, so 90 adds about 1.5707963.
    rotation = static_cast<float>(
        options_.rotation_degrees() * kTransformPi / 180 + rotation);
  } else {
    return rotation;
  }
  const double r = rotation;
  return static_cast<float>(
      r -
      2 * kTransformPi * std::floor((r + kTransformPi) / (2 * kTransformPi)));
}

void RectTransformationCalculator::TransformRect(Rect* rect) const {
  float width = static_cast<float>(rect->width());
  float height = static_cast<float>(rect->height());
  const float rotation = ComputeNewRotation(rect->rotation());
  // An exact 0 shifts along the image axes. Otherwise the vector (width·shift_x, height·shift_y)
  // is rotated. For example width 100, shift_x 0.5 and a rotation of pi/2 give x_shift ≈ 0 and
  // y_shift = 50.
  if (rotation == 0.0f) {
    // Truncation happens after the shift: 10 + 5·0.5 = 12.5 gives 12, and -2.5 gives -2, toward
    // zero.
    rect->set_x_center(Truncate(rect->x_center() + width * options_.shift_x()));
    rect->set_y_center(
        Truncate(rect->y_center() + height * options_.shift_y()));
  } else {
    const float x_shift = width * options_.shift_x() * std::cos(rotation) -
                          height * options_.shift_y() * std::sin(rotation);
    const float y_shift = width * options_.shift_x() * std::sin(rotation) +
                          height * options_.shift_y() * std::cos(rotation);
    rect->set_x_center(Truncate(rect->x_center() + x_shift));
    rect->set_y_center(Truncate(rect->y_center() + y_shift));
  }
  // Squaring comes after the shift, so the shift still uses the original sides. Width 40 and
  // height 20 become 40 × 40 with square_long.
  if (options_.square_long()) {
    width = height = std::max(width, height);
  } else if (options_.square_short()) {
    width = height = std::min(width, height);
  }
  // Scaling comes last and applies to the squared sides, so a 40 × 40 square with scale_x 1.5 gets
  // width 60.
  rect->set_width(Truncate(width * options_.scale_x()));
  rect->set_height(Truncate(height * options_.scale_y()));
}

void RectTransformationCalculator::TransformNormalizedRect(
    NormalizedRect* rect, int image_width, int image_height) const {
  const float image_w = static_cast<float>(image_width);
  const float image_h = static_cast<float>(image_height);
  float width = rect->width();
  float height = rect->height();
  const float rotation = ComputeNewRotation(rect->rotation());
  // Unrotated, the shift stays in normalized units and the image size is not used.
  if (rotation == 0.0f) {
    rect->set_x_center(rect->x_center() + width * options_.shift_x());
    rect->set_y_center(rect->y_center() + height * options_.shift_y());
  } else {
    // The shift is taken in pixels, rotated, and divided back by each axis, because a normalized
    // unit spans different pixel counts on x and y. For example, a 200 x 100 image with width 0.5
    // (100 px), shift_x 0.5 and rotation pi/2 gives a pixel shift of (50, 0), rotated to (0, 50),
    // so y_shift = 50/100 = 0.5.
    const float x_shift =
        (image_w * width * options_.shift_x() * std::cos(rotation) -
         image_h * height * options_.shift_y() * std::sin(rotation)) /
        image_w;
    const float y_shift =
        (image_w * width * options_.shift_x() * std::sin(rotation) +
         image_h * height * options_.shift_y() * std::cos(rotation)) /
        image_h;
    rect->set_x_center(rect->x_center() + x_shift);
    rect->set_y_center(rect->y_center() + y_shift);
  }
  if (options_.square_long()) {
    // The square is made in pixels. On a 200 x 100 image, width 0.5 and height 0.5 are 100 px and
    // 50 px, so square_long gives a side of 100 and normalized sides of 0.5 and 1.0.
    const float side = std::max(width * image_w, height * image_h);
    width = side / image_w;
    height = side / image_h;
  } else if (options_.square_short()) {
    const float side = std::min(width * image_w, height * image_h);
    width = side / image_w;
    height = side / image_h;
  }
  // No truncation or clamping here, so the results may leave [0, 1].
  rect->set_width(width * options_.scale_x());
  rect->set_height(height * options_.scale_y());
}

}  // namespace orvanta
