/*
 * Formats runtime error texts to stderr. The variadic `Report` gathers its arguments and forwards
 * them to the virtual `va_list` overload. `DefaultErrorReporter` hands out one process-wide
 * `StderrReporter`.
 */
#include "compat/tflite/error_reporter.h"

#include <cstdio>

namespace tflite {
namespace {

class StderrReporter : public ErrorReporter {
 public:
  int Report(const char* format, va_list args) override {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vfprintf(stderr, format, copy);
    va_end(copy);
    // The returned length counts the formatted text only, not this newline.
    std::fputc('\n', stderr);
    return length;
  }
};

}  // namespace

int ErrorReporter::Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = Report(format, args);
  va_end(args);
  return length;
}

ErrorReporter* DefaultErrorReporter() {
  static auto* reporter = new StderrReporter();
  return reporter;
}

}  // namespace tflite
