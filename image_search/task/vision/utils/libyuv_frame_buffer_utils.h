/*
 * Declares the libyuv-backed implementation of FrameBufferUtilsInterface. Each operation reads a
 * const input FrameBuffer and writes into an output FrameBuffer that the caller has already sized
 * and formatted, and reports failure through the returned status.
 */
#ifndef IMAGE_SEARCH_TASK_VISION_UTILS_LIBYUV_FRAME_BUFFER_UTILS_H_
#define IMAGE_SEARCH_TASK_VISION_UTILS_LIBYUV_FRAME_BUFFER_UTILS_H_

#include "image_search/task/vision/utils/frame_buffer_utils_interface.h"

namespace tflite::task::vision {

// The pixel engine on libyuv. Stateless; temporaries are local to a call.
class LibyuvFrameBufferUtils : public FrameBufferUtilsInterface {
 public:
  // Corners are inclusive, so (1,1)-(2,2) selects a 2x2 area; a rectangle whose size differs from
  // the output is scaled to fit.
  absl::Status Crop(const FrameBuffer& buffer, int x0, int y0, int x1, int y1,
                    FrameBuffer* output_buffer) override;
  absl::Status Resize(const FrameBuffer& buffer,
                      FrameBuffer* output_buffer) override;
  absl::Status ResizeNearestNeighbor(const FrameBuffer& buffer,
                                     FrameBuffer* output_buffer) override;
  // Quarter turns go counter-clockwise, so a 2x1 row turned by 90 becomes a 1x2 column with its
  // right pixel on top.
  absl::Status Rotate(const FrameBuffer& buffer, int angle_deg,
                      FrameBuffer* output_buffer) override;
  absl::Status FlipHorizontally(const FrameBuffer& buffer,
                                FrameBuffer* output_buffer) override;
  absl::Status FlipVertically(const FrameBuffer& buffer,
                              FrameBuffer* output_buffer) override;
  absl::Status Convert(const FrameBuffer& buffer,
                       FrameBuffer* output_buffer) override;
};

}  // namespace tflite::task::vision

#endif  // IMAGE_SEARCH_TASK_VISION_UTILS_LIBYUV_FRAME_BUFFER_UTILS_H_
