#ifndef FRAMEWORK_FORMATS_RECTANGLE_H_
#define FRAMEWORK_FORMATS_RECTANGLE_H_

#include <algorithm>
#include <limits>

namespace geometry3d {

template <typename T>
struct Point2 {
  T x;
  T y;
};

// An axis-aligned rectangle from `min` to `max`. Empty when min exceeds max
// on either axis; the default one is the canonical empty rectangle, whose
// corners are the extreme finite values.
template <typename T>
class Rectangle {
 public:
  Rectangle()
      : min_{std::numeric_limits<T>::max(), std::numeric_limits<T>::max()},
        max_{std::numeric_limits<T>::lowest(),
             std::numeric_limits<T>::lowest()} {}

  // The rectangle spanned by two arbitrary corners.
  Rectangle(const Point2<T>& a, const Point2<T>& b)
      : min_{std::min(a.x, b.x), std::min(a.y, b.y)},
        max_{std::max(a.x, b.x), std::max(a.y, b.y)} {}

  // A stored box taken as it is: a negative width or height gives an empty
  // rectangle, not a reordered one.
  static Rectangle FromBox(T xmin, T ymin, T width, T height) {
    Rectangle r;
    r.min_ = {xmin, ymin};
    r.max_ = {xmin + width, ymin + height};
    return r;
  }

  const Point2<T>& min() const { return min_; }
  const Point2<T>& max() const { return max_; }
  T Width() const { return max_.x - min_.x; }
  T Height() const { return max_.y - min_.y; }
  T Area() const { return Width() * Height(); }
  bool IsEmpty() const { return min_.x > max_.x || min_.y > max_.y; }

  // Rectangles that merely touch intersect; empty ones intersect nothing.
  bool Intersects(const Rectangle& other) const {
    if (IsEmpty() || other.IsEmpty()) return false;
    return other.max_.x >= min_.x && max_.x >= other.min_.x &&
           max_.y >= other.min_.y && other.max_.y >= min_.y;
  }

  Rectangle Intersect(const Rectangle& other) const {
    const Point2<T> lo{std::max(min_.x, other.min_.x),
                       std::max(min_.y, other.min_.y)};
    const Point2<T> hi{std::min(max_.x, other.max_.x),
                       std::min(max_.y, other.max_.y)};
    if (hi.x < lo.x || hi.y < lo.y) return Rectangle();
    return Rectangle(lo, hi);
  }

  // The smallest rectangle containing both, not their set union.
  Rectangle Union(const Rectangle& other) const {
    return Rectangle(Point2<T>{std::min(min_.x, other.min_.x),
                               std::min(min_.y, other.min_.y)},
                     Point2<T>{std::max(max_.x, other.max_.x),
                               std::max(max_.y, other.max_.y)});
  }

 private:
  Point2<T> min_;
  Point2<T> max_;
};

}  // namespace geometry3d

#endif  // FRAMEWORK_FORMATS_RECTANGLE_H_
