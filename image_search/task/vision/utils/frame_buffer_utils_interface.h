#ifndef IMAGE_SEARCH_TASK_VISION_UTILS_FRAME_BUFFER_UTILS_INTERFACE_H_
#define IMAGE_SEARCH_TASK_VISION_UTILS_FRAME_BUFFER_UTILS_INTERFACE_H_

#include "absl/status/status.h"
#include "image_search/task/vision/core/frame_buffer.h"

namespace tflite::task::vision {

// Pixel-operation engine. Every operation reads `buffer` and writes the
// pixels of `output_buffer`, whose planes, dimension, format and orientation
// the caller has prepared; the output's descriptors are never changed.
class FrameBufferUtilsInterface {
 public:
  virtual ~FrameBufferUtilsInterface() = default;

  // Copies the rectangle with inclusive corners (x0, y0), (x1, y1), scaled
  // bilinearly to the output's dimension when that differs.
  virtual absl::Status Crop(const FrameBuffer& buffer, int x0, int y0, int x1,
                            int y1, FrameBuffer* output_buffer) = 0;
  virtual absl::Status Resize(const FrameBuffer& buffer,
                              FrameBuffer* output_buffer) = 0;
  virtual absl::Status ResizeNearestNeighbor(const FrameBuffer& buffer,
                                             FrameBuffer* output_buffer) = 0;
  // Rotates counter-clockwise by 90, 180 or 270 degrees.
  virtual absl::Status Rotate(const FrameBuffer& buffer, int angle_deg,
                              FrameBuffer* output_buffer) = 0;
  virtual absl::Status FlipHorizontally(const FrameBuffer& buffer,
                                        FrameBuffer* output_buffer) = 0;
  virtual absl::Status FlipVertically(const FrameBuffer& buffer,
                                      FrameBuffer* output_buffer) = 0;
  // Converts into the output's format; dimensions must be equal.
  virtual absl::Status Convert(const FrameBuffer& buffer,
                               FrameBuffer* output_buffer) = 0;
};

}  // namespace tflite::task::vision

#endif  // IMAGE_SEARCH_TASK_VISION_UTILS_FRAME_BUFFER_UTILS_INTERFACE_H_
