/*
 * Describes tensor shapes in two ways. Shape pairs a Layout chosen at run time with a dimension
 * vector. Each StrongShape specialization fixes its layout at compile time and holds one named
 * field per axis. The specializations inherit StrongShapeOps through the curiously recurring
 * template pattern, and every shared operation reads the fields only through the derived type's
 * Dims(). Dims() order therefore defines axis order, equality, indexing and the conversion to
 * Shape done by ToShape().
 */
#ifndef SORVANE_COMMON_SHAPE_H_
#define SORVANE_COMMON_SHAPE_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sorvane {

// The values are fixed because ToString(Axis) indexes its name table by them, so a new axis needs
// its name at the same index.
enum class Axis : int32_t {
  UNKNOWN = 0,
  CHANNELS = 1,
  INPUT_CHANNELS = 2,
  OUTPUT_CHANNELS = 3,
  HEIGHT = 4,
  WIDTH = 5,
  BATCH = 6,
  VALUE = 7,
  DEPTH = 8,
};

// "channels" etc.; "undefined" outside the enumeration.
std::string ToString(Axis axis);

// The letters give the axes outermost first: b batch, h height, w width,
// d depth, c channels, o output channels, i input channels.
enum class Layout : int32_t {
  // These values index the name table in ToString(Layout), so a new layout takes the next number
  // and has its name appended there.
  UNKNOWN = 0,
  SCALAR = 1,
  LINEAR = 2,
  HW = 3,
  CHW = 4,
  HWC = 5,
  OIHW = 6,
  OHWI = 7,
  IHWO = 8,
  IOHW = 9,
  BHWC = 10,
  HWDC = 11,
  BHWDC = 12,
  HWD = 13,
  OHWDI = 14,
  HWIO = 15,
};

// "bhwc" etc.; "undefined" outside the enumeration.
std::string ToString(Layout layout);

// A shape whose layout is known only at run time; `dimensions` are in the
// layout's axis order.
struct Shape {
  Shape() = default;
  // The dimension vector is moved in, and nothing checks that its length matches the layout's
  // rank.
  Shape(Layout t, std::vector<int32_t> d) : type(t), dimensions(std::move(d)) {}

  friend bool operator==(const Shape& a, const Shape& b) {
    return a.type == b.type && a.dimensions == b.dimensions;
  }

  Layout type = Layout::UNKNOWN;
  std::vector<int32_t> dimensions;
};

// "{bhwc, {1, 224, 224, 3}}".
std::string ToString(const Shape& shape);

namespace shape_internal {

// Operations every StrongShape has; `S` lists its fields through Dims().
template <typename S, Layout L, int N>
struct StrongShapeOps {
  static constexpr Layout kLayout = L;
  // kRank is the length of Dims() and of the coordinate array LinearIndex takes.
  static constexpr int kRank = N;

  // The product is taken in 64 bits, so OHWI(1024, 1024, 1024, 4) gives 2^32 without overflow. Any
  // zero dimension, as in a default shape, gives 0.
  int64_t DimensionsProduct() const {
    int64_t product = 1;
    for (int32_t d : Self().Dims()) product *= d;
    return product;
  }

  // Row-major index of `coordinates` (in layout order). No bounds check:
  // callers index only inside the shape.
  int LinearIndex(const std::array<int, N>& coordinates) const {
    const std::array<int32_t, N> dims = Self().Dims();
    int index = coordinates[0];
    // Horner-style accumulation: for dims (2,3,4,5) and coordinates (1,2,3,4) it computes
    // ((1*3+2)*4+3)*5+4 = 119, the last element. The first dimension never enters the sum.
    for (int i = 1; i < N; ++i) index = index * dims[i] + coordinates[i];
    return index;
  }

  Shape ToShape() const {
    const std::array<int32_t, N> dims = Self().Dims();
    return Shape(L, std::vector<int32_t>(dims.begin(), dims.end()));
  }

  // Shapes of the same specialization are equal when every value in Dims() matches, so
  // BHWC(1,2,3,4) != BHWC(1,2,3,9).
  friend bool operator==(const S& a, const S& b) {
    return a.Dims() == b.Dims();
  }
  friend bool operator!=(const S& a, const S& b) { return !(a == b); }

 private:
  // The downcast holds because each specialization derives from this base and passes itself as S.
  const S& Self() const { return static_cast<const S&>(*this); }
};

}  // namespace shape_internal

// The shape of one layout: one field per axis, in the layout's order, all 0
// by default.
template <Layout L>
struct StrongShape;

// Scalar and Linear both hold one dimension named v. Only kLayout tells them apart, so ToShape()
// tags one SCALAR and the other LINEAR.
template <>
struct StrongShape<Layout::SCALAR>
    : shape_internal::StrongShapeOps<StrongShape<Layout::SCALAR>,
                                     Layout::SCALAR, 1> {
  StrongShape() = default;
  explicit StrongShape(int32_t v_in) : v(v_in) {}
  std::array<int32_t, 1> Dims() const { return {v}; }
  int32_t v = 0;
};

template <>
struct StrongShape<Layout::LINEAR>
    : shape_internal::StrongShapeOps<StrongShape<Layout::LINEAR>,
                                     Layout::LINEAR, 1> {
  StrongShape() = default;
  explicit StrongShape(int32_t v_in) : v(v_in) {}
  std::array<int32_t, 1> Dims() const { return {v}; }
  int32_t v = 0;
};

template <>
struct StrongShape<Layout::HW>
    : shape_internal::StrongShapeOps<StrongShape<Layout::HW>, Layout::HW, 2> {
  StrongShape() = default;
  StrongShape(int32_t h_in, int32_t w_in) : h(h_in), w(w_in) {}
  std::array<int32_t, 2> Dims() const { return {h, w}; }
  int32_t h = 0;
  int32_t w = 0;
};

template <>
struct StrongShape<Layout::HWC>
    : shape_internal::StrongShapeOps<StrongShape<Layout::HWC>, Layout::HWC,
                                     3> {
  StrongShape() = default;
  StrongShape(int32_t h_in, int32_t w_in, int32_t c_in)
      : h(h_in), w(w_in), c(c_in) {}
  std::array<int32_t, 3> Dims() const { return {h, w, c}; }
  int32_t h = 0;
  int32_t w = 0;
  int32_t c = 0;
};

// Weights ordered output channels, height, width, input channels. OHWDI can be built from this
// type.
template <>
struct StrongShape<Layout::OHWI>
    : shape_internal::StrongShapeOps<StrongShape<Layout::OHWI>, Layout::OHWI,
                                     4> {
  StrongShape() = default;
  StrongShape(int32_t o_in, int32_t h_in, int32_t w_in, int32_t i_in)
      : o(o_in), h(h_in), w(w_in), i(i_in) {}
  std::array<int32_t, 4> Dims() const { return {o, h, w, i}; }
  int32_t o = 0;
  int32_t h = 0;
  int32_t w = 0;
  int32_t i = 0;
};

template <>
struct StrongShape<Layout::BHWC>
    : shape_internal::StrongShapeOps<StrongShape<Layout::BHWC>, Layout::BHWC,
                                     4> {
  StrongShape() = default;
  StrongShape(int32_t b_in, int32_t h_in, int32_t w_in, int32_t c_in)
      : b(b_in), h(h_in), w(w_in), c(c_in) {}
  std::array<int32_t, 4> Dims() const { return {b, h, w, c}; }
  int32_t b = 0;
  int32_t h = 0;
  int32_t w = 0;
  int32_t c = 0;
};

// Depth sits between width and channels, so LinearIndex strides over it: in BHWDC(2,3,4,5,6), one
// step in d advances the index by 6.
template <>
struct StrongShape<Layout::BHWDC>
    : shape_internal::StrongShapeOps<StrongShape<Layout::BHWDC>,
                                     Layout::BHWDC, 5> {
  StrongShape() = default;
  StrongShape(int32_t b_in, int32_t h_in, int32_t w_in, int32_t d_in,
              int32_t c_in)
      : b(b_in), h(h_in), w(w_in), d(d_in), c(c_in) {}
  std::array<int32_t, 5> Dims() const { return {b, h, w, d, c}; }
  int32_t b = 0;
  int32_t h = 0;
  int32_t w = 0;
  int32_t d = 0;
  int32_t c = 0;
};

// Example of the OHWI conversion: OHWDI(OHWI(8,3,2,4)) equals OHWDI(8,3,2,1,4).
template <>
struct StrongShape<Layout::OHWDI>
    : shape_internal::StrongShapeOps<StrongShape<Layout::OHWDI>,
                                     Layout::OHWDI, 5> {
  StrongShape() = default;
  StrongShape(int32_t o_in, int32_t h_in, int32_t w_in, int32_t d_in,
              int32_t i_in)
      : o(o_in), h(h_in), w(w_in), d(d_in), i(i_in) {}
  // Planar weights are volumetric weights of depth 1.
  explicit StrongShape(const StrongShape<Layout::OHWI>& s)
      : o(s.o), h(s.h), w(s.w), d(1), i(s.i) {}
  std::array<int32_t, 5> Dims() const { return {o, h, w, d, i}; }
  int32_t o = 0;
  int32_t h = 0;
  int32_t w = 0;
  int32_t d = 0;
  int32_t i = 0;
};

using Scalar = StrongShape<Layout::SCALAR>;
using Linear = StrongShape<Layout::LINEAR>;
using HW = StrongShape<Layout::HW>;
using HWC = StrongShape<Layout::HWC>;
using OHWI = StrongShape<Layout::OHWI>;
using BHWC = StrongShape<Layout::BHWC>;
using BHWDC = StrongShape<Layout::BHWDC>;
using OHWDI = StrongShape<Layout::OHWDI>;

}  // namespace sorvane

#endif  // SORVANE_COMMON_SHAPE_H_
