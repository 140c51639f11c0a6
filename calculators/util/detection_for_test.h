/*
 * Builds test detections whose location is only a relative box, with no score, label or key
 * points, so each test adds just the fields it checks.
 */
#ifndef CALCULATORS_UTIL_DETECTION_FOR_TEST_H_
#define CALCULATORS_UTIL_DETECTION_FOR_TEST_H_

#include "framework/formats/detection.pb.h"

namespace orvanta {

// A detection with a relative box and nothing else.
inline kavemi::Detection RelativeBoxDetection(float xmin, float ymin,
                                              float width, float height) {
  kavemi::Detection detection;
  auto* location = detection.mutable_location_data();
  // The format is set explicitly because calculators check it before they read the box.
  location->set_format(kavemi::LocationData::RELATIVE_BOUNDING_BOX);
  auto* box = location->mutable_relative_bounding_box();
  box->set_xmin(xmin);
  box->set_ymin(ymin);
  box->set_width(width);
  box->set_height(height);
  return detection;
}

}  // namespace orvanta

#endif  // CALCULATORS_UTIL_DETECTION_FOR_TEST_H_
