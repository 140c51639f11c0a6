#ifndef UTIL_MATH_MATHUTIL_H_
#define UTIL_MATH_MATHUTIL_H_

#include <algorithm>
#include <cmath>

// Limits for comparing floating-point results that went through a few
// operations.
template <typename T>
struct MathLimits;

template <>
struct MathLimits<float> {
  // 32 float epsilons (2^-18): the tolerance of AlmostEquals.
  static constexpr float kStdError = 3.814697265625e-06f;
};

template <>
struct MathLimits<double> {
  // 32 double epsilons (2^-47).
  static constexpr double kStdError = 7.105427357601002e-15;
};

class MathUtil {
 public:
  // Whether x and y are within `margin`, or within `fraction` of the larger
  // magnitude. Infinities and NaNs are never within anything.
  template <typename T>
  static bool WithinFractionOrMargin(T x, T y, T fraction, T margin) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    const T relative_margin = fraction * std::max(std::abs(x), std::abs(y));
    return std::abs(x - y) <= std::max(margin, relative_margin);
  }

  // Equal up to MathLimits<T>::kStdError, absolutely or relatively; values
  // both that close to zero are equal whatever their signs.
  template <typename T>
  static bool AlmostEquals(T x, T y) {
    if (x == y) return true;
    const T std_error = MathLimits<T>::kStdError;
    if (std::abs(x) <= std_error && std::abs(y) <= std_error) return true;
    return WithinFractionOrMargin(x, y, std_error, std_error);
  }
};

#endif  // UTIL_MATH_MATHUTIL_H_
