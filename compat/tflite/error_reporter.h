#ifndef COMPAT_TFLITE_ERROR_REPORTER_H_
#define COMPAT_TFLITE_ERROR_REPORTER_H_

#include <cstdarg>

namespace tflite {

// Receives the runtime's error texts (printf-style). Implementations must be
// usable from whichever thread builds or runs the interpreter.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  // Returns the formatted length, as vsnprintf does.
  virtual int Report(const char* format, va_list args) = 0;
  int Report(const char* format, ...);
};

// Writes every report as one line to stderr. Process-wide, never destroyed.
ErrorReporter* DefaultErrorReporter();

}  // namespace tflite

#endif  // COMPAT_TFLITE_ERROR_REPORTER_H_
