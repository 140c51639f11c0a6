/*
 * Formats each runtime error into a fixed buffer, logs it, and first moves the previous text
 * aside.
 */
#include "image_search/task/core/error_reporter.h"

#include <cstdio>
#include <cstring>

#include "compat/log/log.h"

namespace tflite::task::core {

int ErrorReporter::Report(const char* format, va_list args) {
  // The older text is saved before formatting overwrites the buffer, so the runtime's report just
  // before its final one stays readable.
  std::memcpy(second_last_message_, last_message_, kBufferSize);
  const int length = std::vsnprintf(last_message_, kBufferSize, format, args);
  // A formatting error leaves an empty message rather than whatever the buffer held.
  if (length < 0) last_message_[0] = '\0';
  LOG(ERROR) << last_message_;
  return length;
}

}  // namespace tflite::task::core
