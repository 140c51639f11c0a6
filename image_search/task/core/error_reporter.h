#ifndef IMAGE_SEARCH_TASK_CORE_ERROR_REPORTER_H_
#define IMAGE_SEARCH_TASK_CORE_ERROR_REPORTER_H_

#include <cstdarg>
#include <string>

#include "compat/tflite/error_reporter.h"

namespace tflite::task::core {

// Keeps the runtime's last two error texts so that failures can be
// classified by what the runtime reported. Used by one thread at a time.
class ErrorReporter : public tflite::ErrorReporter {
 public:
  using tflite::ErrorReporter::Report;
  // Returns the untruncated formatted length.
  int Report(const char* format, va_list args) override;

  std::string message() const { return last_message_; }
  std::string previous_message() const { return second_last_message_; }

 private:
  static constexpr int kBufferSize = 1024;
  char last_message_[kBufferSize] = "";
  char second_last_message_[kBufferSize] = "";
};

}  // namespace tflite::task::core

#endif  // IMAGE_SEARCH_TASK_CORE_ERROR_REPORTER_H_
