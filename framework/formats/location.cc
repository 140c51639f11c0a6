/*
 * Validates location data and converts it to rectangles. Create checks that the field named by the
 * format is present with all of its parts, and only then builds a Location, whose constructor is
 * private. Validation looks at presence only, not at values. ConvertToRelativeBBox divides pixel
 * boxes and mask bounds by the image size, passes relative boxes through, and covers the whole
 * image for the global format. Mask bounds are computed in 64 bits from the rasterization
 * intervals.
 */
#include "framework/formats/location.h"

#include <algorithm>
#include <limits>

#include "absl/status/status.h"
#include "framework/type_map.h"

namespace orvanta {
namespace {

using ::geometry3d::Point2;
using ::geometry3d::Rectangle;
using ::kavemi::LocationData;

// Intervals are inclusive on the right and one row high: the bounds made
// exclusive. No intervals give the zero rectangle at the origin. Validity
// guarantees the rasterization. In 64 bits: an interval may end at INT_MAX,
// and the rectangle may span more than an int.
struct MaskBounds {
  int64_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
};

MaskBounds MaskToRectangle(const LocationData& location_data) {
  const auto& intervals = location_data.mask().rasterization().interval();
  if (intervals.empty()) return MaskBounds();
  // Starting from the extremes lets the first interval set all four bounds; the empty case has
  // already returned.
  int64_t xmin = std::numeric_limits<int64_t>::max();
  int64_t ymin = std::numeric_limits<int64_t>::max();
  int64_t xmax = std::numeric_limits<int64_t>::lowest();
  int64_t ymax = std::numeric_limits<int64_t>::lowest();
  for (const auto& interval : intervals) {
    xmin = std::min<int64_t>(xmin, interval.left_x());
    xmax = std::max<int64_t>(xmax, interval.right_x());
    ymin = std::min<int64_t>(ymin, interval.y());
    ymax = std::max<int64_t>(ymax, interval.y());
  }
  // Adding 1 makes the right and bottom ends exclusive. For example, intervals y 5 x 2..4 and y 6
  // x 3..7 give (2, 5) to (8, 7). In 64 bits, INT_MAX + 1 does not overflow.
  return {xmin, ymin, xmax + 1, ymax + 1};
}

}  // namespace

absl::StatusOr<Location> Location::Create(const LocationData& location_data) {
  if (!IsValidLocationData(location_data)) {
    return absl::InvalidArgumentError(
        "Location data lacks the fields its format needs.");
  }
  return Location(location_data);
}

// Only presence is checked, so a negative width or an out-of-range value still passes. The global
// format needs no field.
bool Location::IsValidLocationData(const LocationData& location_data) {
  switch (location_data.format()) {
    case LocationData::GLOBAL:
      return true;
    case LocationData::BOUNDING_BOX: {
      if (!location_data.has_bounding_box()) return false;
      const auto& box = location_data.bounding_box();
      return box.has_xmin() && box.has_ymin() && box.has_width() &&
             box.has_height();
    }
    case LocationData::RELATIVE_BOUNDING_BOX: {
      if (!location_data.has_relative_bounding_box()) return false;
      const auto& box = location_data.relative_bounding_box();
      return box.has_xmin() && box.has_ymin() && box.has_width() &&
             box.has_height();
    }
    case LocationData::MASK: {
      if (!location_data.has_mask()) return false;
      const auto& mask = location_data.mask();
      return mask.has_width() && mask.has_height() && mask.has_rasterization();
    }
    default:
      // Format values outside the four handled ones are invalid.
      return false;
  }
}

absl::StatusOr<Rectangle<float>> Location::GetRelativeBBox() const {
  if (location_data_.format() != LocationData::RELATIVE_BOUNDING_BOX) {
    return absl::InvalidArgumentError(
        "The location is not a relative bounding box.");
  }
  const auto& box = location_data_.relative_bounding_box();
  // The stored fields are returned as they are, without looking at any image size.
  return Rectangle<float>::FromBox(box.xmin(), box.ymin(), box.width(),
                                   box.height());
}

Rectangle<float> Location::ConvertToRelativeBBox(int image_width,
                                                 int image_height) const {
  const float w = static_cast<float>(image_width);
  const float h = static_cast<float>(image_height);
  switch (location_data_.format()) {
    case LocationData::GLOBAL:
      return Rectangle<float>(Point2<float>{0.0f, 0.0f},
                              Point2<float>{1.0f, 1.0f});
    case LocationData::BOUNDING_BOX: {
      const auto& box = location_data_.bounding_box();
      // For example, a box at 10, 20 of size 30 x 40 in a 100 x 200 image gives 0.1, 0.1 of size
      // 0.3 x 0.2.
      return Rectangle<float>::FromBox(box.xmin() / w, box.ymin() / h,
                                       box.width() / w, box.height() / h);
    }
    case LocationData::RELATIVE_BOUNDING_BOX: {
      const auto& box = location_data_.relative_bounding_box();
      return Rectangle<float>::FromBox(box.xmin(), box.ymin(), box.width(),
                                       box.height());
    }
    case LocationData::MASK: {
      // Create guarantees that a rasterization is present, though it may hold no intervals, in
      // which case the result is the zero box at the origin.
      const MaskBounds r = MaskToRectangle(location_data_);
      return Rectangle<float>::FromBox(
          static_cast<float>(r.xmin) / w, static_cast<float>(r.ymin) / h,
          static_cast<float>(r.xmax - r.xmin) / w,
          static_cast<float>(r.ymax - r.ymin) / h);
    }
    default:
      // The default rectangle is empty.
      return Rectangle<float>();
  }
}

// The registered name is what packets report as their type name.
KAVEMI_REGISTER_TYPE(::orvanta::Location, "::orvanta::Location", nullptr,
                     nullptr);

}  // namespace orvanta
