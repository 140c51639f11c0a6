#ifndef STRINGS_STRINGPRINTF_H_
#define STRINGS_STRINGPRINTF_H_

// printf-style appending to a std::string.

#include <cstdarg>
#include <string>

// Appends the text `format` makes of the arguments to `*dst`. A formatter
// failure appends nothing.
void StringAppendF(std::string* dst, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

namespace strings {

// StringAppendF over an argument list, which is copied and never consumed:
// the caller may pass `ap` on again.
void StrAppendV(std::string* dst, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));

}  // namespace strings

#endif  // STRINGS_STRINGPRINTF_H_
