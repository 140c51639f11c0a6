#ifndef IMAGE_SEARCH_TASK_VISION_CORE_FRAME_BUFFER_H_
#define IMAGE_SEARCH_TASK_VISION_CORE_FRAME_BUFFER_H_

#include <cstdint>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace tflite::task::vision {

// Describes an image over pixel memory it does not own: up to three planes,
// the size, the pixel format, the EXIF orientation and a timestamp. The
// creator keeps the pixels alive and unchanged for the frame buffer's life.
// Immutable once constructed; copies share the pixels.
class FrameBuffer {
 public:
  enum class Format { kRGBA, kRGB, kNV12, kNV21, kYV12, kYV21, kGRAY };

  // EXIF orientation tag values: where row 0 / column 0 of the stored image
  // lie when it is shown upright.
  enum class Orientation {
    kTopLeft = 1,
    kTopRight = 2,
    kBottomRight = 3,
    kBottomLeft = 4,
    kLeftTop = 5,
    kRightTop = 6,
    kRightBottom = 7,
    kLeftBottom = 8,
  };

  struct Stride {
    int row_stride_bytes = 0;
    int pixel_stride_bytes = 0;
    bool operator==(const Stride& o) const {
      return row_stride_bytes == o.row_stride_bytes &&
             pixel_stride_bytes == o.pixel_stride_bytes;
    }
  };

  struct Plane {
    const uint8_t* buffer = nullptr;
    Stride stride;
  };

  struct Dimension {
    int width = 0;
    int height = 0;
    bool operator==(const Dimension& o) const {
      return width == o.width && height == o.height;
    }
    bool operator!=(const Dimension& o) const { return !(*this == o); }
    // The dimension with width and height exchanged.
    Dimension Swap() const { return {height, width}; }
  };

  // Pointers and strides of a YUV 4:2:0 buffer, whatever its plane layout.
  struct YuvData {
    const uint8_t* y_buffer = nullptr;
    const uint8_t* u_buffer = nullptr;
    const uint8_t* v_buffer = nullptr;
    int y_row_stride = 0;
    int uv_row_stride = 0;
    int uv_pixel_stride = 0;
  };

  FrameBuffer(std::vector<Plane> planes, Dimension dimension, Format format,
              Orientation orientation, absl::Time timestamp = absl::Now())
      : planes_(std::move(planes)),
        dimension_(dimension),
        format_(format),
        orientation_(orientation),
        timestamp_(timestamp) {}

  static absl::StatusOr<YuvData> GetYuvDataFromFrameBuffer(
      const FrameBuffer& source);

  const Plane& plane(int index) const { return planes_[index]; }
  int plane_count() const { return static_cast<int>(planes_.size()); }
  Dimension dimension() const { return dimension_; }
  Format format() const { return format_; }
  Orientation orientation() const { return orientation_; }
  absl::Time timestamp() const { return timestamp_; }

 private:
  std::vector<Plane> planes_;
  Dimension dimension_;
  Format format_;
  Orientation orientation_;
  absl::Time timestamp_;
};

}  // namespace tflite::task::vision

#endif  // IMAGE_SEARCH_TASK_VISION_CORE_FRAME_BUFFER_H_
