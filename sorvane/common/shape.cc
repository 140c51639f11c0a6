/*
 * Turns axes, layouts and run-time shapes into lower-case text. Each name table is indexed by the
 * enumerator's integer value, so a table's order must follow its enum.
 */
#include "sorvane/common/shape.h"

#include <iterator>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace sorvane {

std::string ToString(Axis axis) {
  static constexpr const char* kNames[] = {
      "unknown", "channels", "input_channels", "output_channels", "height",
      "width",   "batch",    "value",          "depth"};
  const int v = static_cast<int>(axis);
  // A value outside the table, such as -1 or 9 for Axis, gets "undefined" instead of reading past
  // the array.
  if (v < 0 || v >= static_cast<int>(std::size(kNames))) return "undefined";
  return kNames[v];
}

std::string ToString(Layout layout) {
  static constexpr const char* kNames[] = {
      "unknown", "scalar", "linear", "hw",    "chw",   "hwc",
      "oihw",    "ohwi",   "ihwo",   "iohw",  "bhwc",  "hwdc",
      "bhwdc",   "hwd",    "ohwdi",  "hwio"};
  const int v = static_cast<int>(layout);
  if (v < 0 || v >= static_cast<int>(std::size(kNames))) return "undefined";
  return kNames[v];
}

std::string ToString(const Shape& shape) {
  return absl::StrCat("{", ToString(shape.type), ", {",
                      absl::StrJoin(shape.dimensions, ", "), "}}");
}

}  // namespace sorvane
