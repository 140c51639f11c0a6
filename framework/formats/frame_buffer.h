/*
 * Describes pixels that something else owns: a list of planes, each a raw pointer with byte
 * strides, plus a width, height and format set once at construction. The class never reads or
 * frees the pixels.
 */
#ifndef FRAMEWORK_FORMATS_FRAME_BUFFER_H_
#define FRAMEWORK_FORMATS_FRAME_BUFFER_H_

#include <cstdint>
#include <vector>

namespace orvanta {

// A plane-and-stride description of pixels owned elsewhere; valid while
// they are.
class FrameBuffer {
 public:
  enum class Format : int32_t { kRGBA = 0, kRGB = 1, kGRAY = 6, kUNKNOWN = 7 };
  struct Stride {
    int32_t row_stride_bytes;
    int32_t pixel_stride_bytes;
  };
  struct Plane {
    uint8_t* buffer;
    Stride stride;
  };
  struct Dimension {
    int32_t width;
    int32_t height;
  };

  FrameBuffer(std::vector<Plane> planes, Dimension dimension, Format format)
      : planes_(std::move(planes)), dimension_(dimension), format_(format) {}

  int plane_count() const { return static_cast<int>(planes_.size()); }
  // There is no bounds check, so index must lie in [0, plane_count()).
  const Plane& plane(int index) const { return planes_[index]; }
  Dimension dimension() const { return dimension_; }
  Format format() const { return format_; }

 private:
  std::vector<Plane> planes_;
  Dimension dimension_;
  Format format_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_FORMATS_FRAME_BUFFER_H_
