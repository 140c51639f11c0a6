#include "strings/stringprintf.h"

#include <cstdarg>
#include <string>

#include "gtest/gtest.h"

namespace {

// Appends the same arguments twice from one argument list.
__attribute__((format(printf, 2, 3))) void AppendTwice(std::string* dst,
                                                       const char* format,
                                                       ...) {
  va_list ap;
  va_start(ap, format);
  strings::StrAppendV(dst, format, ap);
  strings::StrAppendV(dst, format, ap);
  va_end(ap);
}

TEST(StringAppendFTest, AppendsAroundTheLocalBufferSize) {
  // Lengths of the formatted text: 1,023 fits the local buffer with its
  // terminating zero, 1,024 is the first to be formatted a second time.
  for (const int length : {2, 1023, 1024, 1025, 100000}) {
    SCOPED_TRACE(length);
    const std::string formatted = std::string(length - 2, 'x') + "|7";
    std::string dst = "old:";
    StringAppendF(&dst, "%s|%d", formatted.substr(0, length - 2).c_str(), 7);
    EXPECT_EQ(dst, "old:" + formatted);

    // The argument list is copied, never consumed, in both formatting paths.
    dst = "old:";
    AppendTwice(&dst, "%s|%d", formatted.substr(0, length - 2).c_str(), 7);
    EXPECT_EQ(dst, "old:" + formatted + formatted);
  }
}

}  // namespace
