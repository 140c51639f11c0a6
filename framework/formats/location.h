#ifndef FRAMEWORK_FORMATS_LOCATION_H_
#define FRAMEWORK_FORMATS_LOCATION_H_

#include "absl/status/statusor.h"
#include "framework/formats/location_data.pb.h"
#include "framework/formats/rectangle.h"

namespace orvanta {

// A validated copy of one location and the boxes it describes. Immutable.
// Locations come from detections, that is from frame data and models, so
// data that breaks the format's rules is an error status, never a stop.
class Location {
 public:
  // InvalidArgument unless IsValidLocationData(location_data).
  static absl::StatusOr<Location> Create(
      const kavemi::LocationData& location_data);

  // Whether the field the format names is present with all its parts.
  static bool IsValidLocationData(const kavemi::LocationData& location_data);

  // The stored relative box; InvalidArgument for any other format.
  absl::StatusOr<geometry3d::Rectangle<float>> GetRelativeBBox() const;

  // The location as a box in fractions of an image of the given size, for
  // every format. A zero size is not guarded: the division follows float
  // arithmetic.
  geometry3d::Rectangle<float> ConvertToRelativeBBox(int image_width,
                                                     int image_height) const;

  const kavemi::LocationData& location_data() const { return location_data_; }

 private:
  explicit Location(const kavemi::LocationData& location_data)
      : location_data_(location_data) {}

  kavemi::LocationData location_data_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_FORMATS_LOCATION_H_
