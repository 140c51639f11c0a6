#ifndef STRINGS_NUMBERS_H_
#define STRINGS_NUMBERS_H_

#include <string>

namespace strings {

// Shortest of "%.15g" and "%.17g" that reads back (strtod) to `value`;
// "nan" for NaN.
std::string RoundTripDtoa(double value);

}  // namespace strings

#endif  // STRINGS_NUMBERS_H_
