#ifndef SORVANE_COMMON_TYPES_H_
#define SORVANE_COMMON_TYPES_H_

#include <cstdint>

namespace sorvane {

// An IEEE 754 binary16 value kept as its bits. Narrowing from float rounds
// to nearest, ties to even; magnitudes past the half range become infinity
// of the same sign; a NaN becomes 0x7E00 with its sign kept. Widening is
// exact.
struct half {
  half() = default;
  half(float value) : bits(FloatToBits(value)) {}  // NOLINT: numeric type
  operator float() const { return BitsToFloat(bits); }  // NOLINT

  static half FromBits(uint16_t bits) {
    half h;
    h.bits = bits;
    return h;
  }

  static uint16_t FloatToBits(float value);
  static float BitsToFloat(uint16_t bits);

  uint16_t bits = 0;
};

// Small vectors with components in the order x, y, z, w. Vec2<int> holds
// strides, paddings and dilations as (x, y); Vec3<int> grids and work-group
// sizes; Vec4<float> or Vec4<half> four channel values.
template <typename T>
struct Vec2 {
  Vec2() : x(0), y(0) {}
  Vec2(T x_in, T y_in) : x(x_in), y(y_in) {}

  T& operator[](int i) { return i == 0 ? x : y; }
  const T& operator[](int i) const { return i == 0 ? x : y; }
  friend bool operator==(const Vec2& a, const Vec2& b) {
    return a.x == b.x && a.y == b.y;
  }
  friend bool operator!=(const Vec2& a, const Vec2& b) { return !(a == b); }

  T x;
  T y;
};

template <typename T>
struct Vec3 {
  Vec3() : x(0), y(0), z(0) {}
  Vec3(T x_in, T y_in, T z_in) : x(x_in), y(y_in), z(z_in) {}

  T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  const T& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  friend bool operator==(const Vec3& a, const Vec3& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
  }
  friend bool operator!=(const Vec3& a, const Vec3& b) { return !(a == b); }

  T x;
  T y;
  T z;
};

template <typename T>
struct Vec4 {
  Vec4() : x(0), y(0), z(0), w(0) {}
  Vec4(T x_in, T y_in, T z_in, T w_in) : x(x_in), y(y_in), z(z_in), w(w_in) {}

  T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }
  const T& operator[](int i) const {
    return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w));
  }
  friend bool operator==(const Vec4& a, const Vec4& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
  }
  friend bool operator!=(const Vec4& a, const Vec4& b) { return !(a == b); }

  T x;
  T y;
  T z;
  T w;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TYPES_H_
