#ifndef IMAGE_SEARCH_TASK_VISION_UTILS_FRAME_BUFFER_COMMON_UTILS_H_
#define IMAGE_SEARCH_TASK_VISION_UTILS_FRAME_BUFFER_COMMON_UTILS_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "image_search/task/vision/core/frame_buffer.h"

namespace tflite::task::vision {

// Largest frame, in packed bytes, that the runtime accepts. Keeps every
// size and offset computation far from integer overflow.
inline constexpr int64_t kMaxFrameBufferByteSize = INT32_MAX;

// Orientations in quarter-turn steps: unmirrored first, then mirrored.
inline constexpr FrameBuffer::Orientation kExifGroup[] = {
    FrameBuffer::Orientation::kTopLeft,    FrameBuffer::Orientation::kRightTop,
    FrameBuffer::Orientation::kBottomRight,
    FrameBuffer::Orientation::kLeftBottom, FrameBuffer::Orientation::kTopRight,
    FrameBuffer::Orientation::kLeftTop,    FrameBuffer::Orientation::kBottomLeft,
    FrameBuffer::Orientation::kRightBottom};

// Bytes of a tightly packed buffer; computed in 64 bits, 0 for non-positive
// sizes or unknown formats, saturated at kMaxFrameBufferByteSize.
int64_t GetFrameBufferByteSize(FrameBuffer::Dimension dimension,
                               FrameBuffer::Format format);
// Same as GetFrameBufferByteSize; the entry point of the image preprocessor.
int64_t GetBufferByteSize(FrameBuffer::Dimension dimension,
                          FrameBuffer::Format format);

absl::StatusOr<int> GetPixelStrides(FrameBuffer::Format format);
// First byte of the interleaved chroma plane of an NV12/NV21 buffer.
absl::StatusOr<const uint8_t*> GetUvRawBuffer(const FrameBuffer& buffer);
absl::StatusOr<FrameBuffer::Dimension> GetUvPlaneDimension(
    FrameBuffer::Dimension dimension, FrameBuffer::Format format);
// Dimension of the rectangle with inclusive corners (x0, y0), (x1, y1).
FrameBuffer::Dimension GetCropDimension(int x0, int x1, int y0, int y1);

// Besides planes and non-zero strides, checks the geometry that every pixel
// operation relies on before it reads or writes a pixel: positive size,
// positive strides, rows long enough for the width, a bounded byte size.
absl::Status ValidateBufferPlaneMetadata(const FrameBuffer& buffer);
absl::Status ValidateBufferFormat(const FrameBuffer& buffer);
absl::Status ValidateBufferFormats(const FrameBuffer& buffer1,
                                   const FrameBuffer& buffer2);
absl::Status ValidateResizeBufferInputs(const FrameBuffer& buffer,
                                        const FrameBuffer& output_buffer);
absl::Status ValidateRotateBufferInputs(const FrameBuffer& buffer,
                                        const FrameBuffer& output_buffer,
                                        int angle_deg);
absl::Status ValidateCropBufferInputs(const FrameBuffer& buffer,
                                      const FrameBuffer& output_buffer, int x0,
                                      int y0, int x1, int y1);
absl::Status ValidateFlipBufferInputs(const FrameBuffer& buffer,
                                      const FrameBuffer& output_buffer);
absl::Status ValidateConvertFormats(FrameBuffer::Format from_format,
                                    FrameBuffer::Format to_format);

// One-plane factories; a stride of {0, 0} means tightly packed.
std::unique_ptr<FrameBuffer> CreateFromRgbaRawBuffer(
    const uint8_t* input, FrameBuffer::Dimension dimension,
    FrameBuffer::Orientation orientation = FrameBuffer::Orientation::kTopLeft,
    absl::Time timestamp = absl::Now(), FrameBuffer::Stride stride = {0, 0});
std::unique_ptr<FrameBuffer> CreateFromRgbRawBuffer(
    const uint8_t* input, FrameBuffer::Dimension dimension,
    FrameBuffer::Orientation orientation = FrameBuffer::Orientation::kTopLeft,
    absl::Time timestamp = absl::Now(), FrameBuffer::Stride stride = {0, 0});
std::unique_ptr<FrameBuffer> CreateFromGrayRawBuffer(
    const uint8_t* input, FrameBuffer::Dimension dimension,
    FrameBuffer::Orientation orientation = FrameBuffer::Orientation::kTopLeft,
    absl::Time timestamp = absl::Now(), FrameBuffer::Stride stride = {0, 0});

absl::StatusOr<std::unique_ptr<FrameBuffer>> CreateFromYuvRawBuffer(
    const uint8_t* y_plane, const uint8_t* u_plane, const uint8_t* v_plane,
    FrameBuffer::Format format, FrameBuffer::Dimension dimension,
    int row_stride_y, int row_stride_uv, int pixel_stride_uv,
    FrameBuffer::Orientation orientation = FrameBuffer::Orientation::kTopLeft,
    absl::Time timestamp = absl::Now());

// Wraps one contiguous, tightly packed buffer of the given format.
absl::StatusOr<std::unique_ptr<FrameBuffer>> CreateFromRawBuffer(
    const uint8_t* buffer, FrameBuffer::Dimension dimension,
    FrameBuffer::Format target_format,
    FrameBuffer::Orientation orientation = FrameBuffer::Orientation::kTopLeft,
    absl::Time timestamp = absl::Now());

}  // namespace tflite::task::vision

#endif  // IMAGE_SEARCH_TASK_VISION_UTILS_FRAME_BUFFER_COMMON_UTILS_H_
