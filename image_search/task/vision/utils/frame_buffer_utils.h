#ifndef IMAGE_SEARCH_TASK_VISION_UTILS_FRAME_BUFFER_UTILS_H_
#define IMAGE_SEARCH_TASK_VISION_UTILS_FRAME_BUFFER_UTILS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "image_search/task/proto/bounding_box.pb.h"
#include "image_search/task/vision/core/frame_buffer.h"
#include "image_search/task/vision/utils/frame_buffer_utils_interface.h"

namespace tflite::task::vision {

// How to turn one orientation into another: a counter-clockwise rotation,
// then an optional flip.
struct OrientParams {
  enum class FlipDirection { kHorizontal, kVertical };
  int rotation_angle_deg = 0;
  std::optional<FlipDirection> flip;
};

OrientParams GetOrientParams(FrameBuffer::Orientation from_orientation,
                             FrameBuffer::Orientation to_orientation);

// Crops the rectangle and scales it to `resize_dimension`.
struct CropResizeOperation {
  int crop_origin_x = 0;
  int crop_origin_y = 0;
  FrameBuffer::Dimension crop_dimension;
  FrameBuffer::Dimension resize_dimension;
};

struct ConvertOperation {
  FrameBuffer::Format to_format;
};

struct OrientOperation {
  FrameBuffer::Orientation to_orientation;
};

struct UniformCropResizeOperation {
  int crop_origin_x = 0;
  int crop_origin_y = 0;
  FrameBuffer::Dimension crop_dimension;
  FrameBuffer::Dimension output_dimension;
};

using FrameBufferOperation =
    std::variant<CropResizeOperation, ConvertOperation, OrientOperation,
                 UniformCropResizeOperation>;

// Brings an input frame buffer to a caller-prepared output (size, format,
// orientation) as a short chain of pixel operations. Stateless apart from
// its engine; scratch memory is local to each call.
class FrameBufferUtils {
 public:
  enum class ProcessEngine { kLibyuv = 0 };

  explicit FrameBufferUtils(ProcessEngine engine);

  FrameBuffer::Dimension GetSize(const FrameBuffer& buffer,
                                 const FrameBufferOperation& operation);

  // Planes of a tightly packed buffer of `dimension` and `format` at
  // `buffer`; empty for an unknown format.
  std::vector<FrameBuffer::Plane> GetPlanes(const uint8_t* buffer,
                                            FrameBuffer::Dimension dimension,
                                            FrameBuffer::Format format);

  absl::Status Execute(const FrameBuffer& buffer,
                       const FrameBufferOperation& operation,
                       FrameBuffer* output_buffer);
  absl::Status Execute(const FrameBuffer& buffer,
                       const std::vector<FrameBufferOperation>& operations,
                       FrameBuffer* output_buffer);

  // Turns the input into the output's orientation.
  absl::Status Orient(const FrameBuffer& buffer, FrameBuffer* output_buffer);

  // Crops the region (or takes the whole input), orients, converts and
  // scales the input into the output.
  absl::Status Preprocess(const FrameBuffer& buffer,
                          std::optional<optarin::BoundingBox> bounding_box,
                          FrameBuffer* output_buffer,
                          bool use_uniform_crop_resize = false);

 private:
  std::unique_ptr<FrameBufferUtilsInterface> utils_;
};

}  // namespace tflite::task::vision

#endif  // IMAGE_SEARCH_TASK_VISION_UTILS_FRAME_BUFFER_UTILS_H_
