#ifndef FRAMEWORK_DEPS_SAFE_INT_H_
#define FRAMEWORK_DEPS_SAFE_INT_H_

#include <cstdint>
#include <limits>
#include <ostream>

#include "compat/log/log.h"

namespace orvanta {

// A signed 64-bit integer whose additions, subtractions and negation stop the
// process on overflow instead of wrapping. Used where an overflow can only be
// a programming error of the caller (timestamp arithmetic).
class SafeInt64 {
 public:
  constexpr SafeInt64() = default;
  constexpr explicit SafeInt64(int64_t v) : value_(v) {}

  constexpr int64_t value() const { return value_; }

  SafeInt64 operator+(SafeInt64 other) const {
    int64_t b = other.value_;
    if (b > 0 && value_ > kMax - b) Fail("overflow", value_, '+', b);
    if (b < 0 && value_ < kMin - b) Fail("underflow", value_, '+', b);
    return SafeInt64(value_ + b);
  }
  SafeInt64 operator-(SafeInt64 other) const {
    int64_t b = other.value_;
    if (b > 0 && value_ < kMin + b) Fail("underflow", value_, '-', b);
    if (b < 0 && value_ > kMax + b) Fail("overflow", value_, '-', b);
    return SafeInt64(value_ - b);
  }
  // Negation is reported as a multiplication by -1.
  SafeInt64 operator-() const {
    if (value_ == kMin) Fail("overflow", value_, '*', -1);
    return SafeInt64(-value_);
  }

  friend constexpr auto operator<=>(SafeInt64, SafeInt64) = default;

 private:
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

  [[noreturn]] static void Fail(const char* what, int64_t a, char op,
                                int64_t b) {
    LOG(FATAL) << "SafeInt: " << what << ": (" << a << " " << op << " " << b
               << ")";
    __builtin_unreachable();
  }

  int64_t value_ = 0;
};

}  // namespace orvanta

#endif  // FRAMEWORK_DEPS_SAFE_INT_H_
