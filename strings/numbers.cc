/*
 * Formats with 15 significant digits when strtod reads the text back exactly, otherwise with 17;
 * infinities go straight to the 17-digit form.
 */
#include "strings/numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace strings {

std::string RoundTripDtoa(double value) {
  if (std::isnan(value)) return "nan";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.*g", 15, value);
  if (!std::isinf(value) && std::strtod(buf, nullptr) == value) return buf;
  std::snprintf(buf, sizeof(buf), "%.*g", 17, value);
  return buf;
}

}  // namespace strings
