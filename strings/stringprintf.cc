#include "strings/stringprintf.h"

#include <cstdio>

namespace strings {

void StrAppendV(std::string* dst, const char* format, va_list ap) {
  // Most texts fit here and need one formatting pass.
  char space[1024];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(space, sizeof(space), format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(space)) {
    dst->append(space, static_cast<size_t>(n));
    return;
  }
  // Too long: format again straight into the string, with room for the
  // terminating zero that vsnprintf writes.
  const size_t old_size = dst->size();
  dst->resize(old_size + static_cast<size_t>(n) + 1);
  va_copy(copy, ap);
  const int written = std::vsnprintf(dst->data() + old_size,
                                     static_cast<size_t>(n) + 1, format, copy);
  va_end(copy);
  dst->resize(written >= 0 && written <= n
                  ? old_size + static_cast<size_t>(written)
                  : old_size);
}

}  // namespace strings

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  strings::StrAppendV(dst, format, ap);
  va_end(ap);
}
