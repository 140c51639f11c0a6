#ifndef THREAD_RAW_PRINTER_H_
#define THREAD_RAW_PRINTER_H_

#include <cstddef>
#include <cstdio>

#include "absl/strings/str_format.h"

namespace base {

// Bounded printing into a fixed buffer without allocating, for stack dumps
// made in signal handlers. The buffer stays zero-terminated; once a text does
// not fit, nothing more is printed.
class RawPrinter {
 public:
  RawPrinter(char* buffer, size_t size)
      : start_(buffer), cursor_(buffer), limit_(buffer + size - 1) {
    buffer[0] = '\0';
    *limit_ = '\0';
  }

  template <typename... Args>
  void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
    if (cursor_ == limit_) return;
    const size_t room = static_cast<size_t>(limit_ - cursor_) + 1;
    const int n = absl::SNPrintF(cursor_, room, format, args...);
    if (n < 0 || static_cast<size_t>(n) >= room) {
      cursor_ = limit_;
      *limit_ = '\0';
    } else {
      cursor_ += n;
    }
  }

  const char* text() const { return start_; }
  size_t length() const { return static_cast<size_t>(cursor_ - start_); }
  size_t space_left() const { return static_cast<size_t>(limit_ - cursor_); }

 private:
  char* start_;
  char* cursor_;
  char* limit_;
};

}  // namespace base

#endif  // THREAD_RAW_PRINTER_H_
