/*
 * Maps a YUV 4:2:0 frame buffer of one, two or three planes onto a single YuvData view of luma and
 * chroma pointers and strides, so that converters need not care how the planes are laid out. The
 * returned pointers point into the caller's pixel memory, and only the format and plane layout
 * decide where U and V start.
 */
#include "image_search/task/vision/core/frame_buffer.h"

#include <cstddef>

#include "absl/status/status.h"

namespace tflite::task::vision {
namespace {

bool IsYuv(FrameBuffer::Format f) {
  return f == FrameBuffer::Format::kNV12 || f == FrameBuffer::Format::kNV21 ||
         f == FrameBuffer::Format::kYV12 || f == FrameBuffer::Format::kYV21;
}

}  // namespace

absl::StatusOr<FrameBuffer::YuvData> FrameBuffer::GetYuvDataFromFrameBuffer(
    const FrameBuffer& source) {
  const Format format = source.format();
  if (!IsYuv(format)) {
    return absl::InvalidArgumentError(
        "The source FrameBuffer format is not part of YUV420 family.");
  }
  YuvData result;
  const int height = source.dimension().height;
  // The plane count selects the layout, and the format then decides which chroma position is U and
  // which is V.
  switch (source.plane_count()) {
    case 3: {
      const Plane& p1 = source.plane(1);
      const Plane& p2 = source.plane(2);
      // Both chroma planes must share row and pixel stride, because YuvData holds only one pair of
      // chroma strides.
      if (!(p1.stride == p2.stride)) {
        return absl::InternalError("Unsupported YUV planar format.");
      }
      result.y_buffer = source.plane(0).buffer;
      result.y_row_stride = source.plane(0).stride.row_stride_bytes;
      result.uv_row_stride = p1.stride.row_stride_bytes;
      result.uv_pixel_stride = p1.stride.pixel_stride_bytes;
      if (format == Format::kNV12 || format == Format::kYV21) {
        result.u_buffer = p1.buffer;
        result.v_buffer = p2.buffer;
      } else {
        result.v_buffer = p1.buffer;
        result.u_buffer = p2.buffer;
      }
      break;
    }
    case 2: {
      // Two planes means interleaved chroma, which only NV12 and NV21 use.
      if (format != Format::kNV12 && format != Format::kNV21) {
        return absl::InvalidArgumentError("Unsupported YUV planar format.");
      }
      result.y_buffer = source.plane(0).buffer;
      result.y_row_stride = source.plane(0).stride.row_stride_bytes;
      result.uv_row_stride = source.plane(1).stride.row_stride_bytes;
      // Interleaved chroma alternates U and V bytes, so samples of one channel are 2 bytes apart
      // and the other channel starts one byte in.
      result.uv_pixel_stride = 2;
      if (format == Format::kNV12) {
        result.u_buffer = source.plane(1).buffer;
        result.v_buffer = result.u_buffer + 1;
      } else {
        result.v_buffer = source.plane(1).buffer;
        result.u_buffer = result.v_buffer + 1;
      }
      break;
    }
    case 1: {
      // The chroma rows follow the luma rows in the same memory.
      const uint8_t* base = source.plane(0).buffer;
      const int stride = source.plane(0).stride.row_stride_bytes;
      // Chroma starts after height luma rows: a stride of 6 and a height of 4 put it 24 bytes in.
      const uint8_t* chroma =
          base + static_cast<ptrdiff_t>(stride) * static_cast<ptrdiff_t>(height);
      result.y_buffer = base;
      result.y_row_stride = stride;
      if (format == Format::kNV12 || format == Format::kNV21) {
        result.uv_pixel_stride = 2;
        result.uv_row_stride = stride;
        // A packed odd-width buffer still holds whole chroma pairs per row.
        if (stride == source.dimension().width && stride % 2 == 1) {
          result.uv_row_stride = stride + 1;
        }
        if (format == Format::kNV12) {
          result.u_buffer = chroma;
          result.v_buffer = chroma + 1;
        } else {
          result.v_buffer = chroma;
          result.u_buffer = chroma + 1;
        }
      } else {
        result.uv_pixel_stride = 1;
        // Planar chroma is half size, rounded up, in each direction: stride 6 and height 5 give
        // rows of 3 bytes and 3 rows, so the second plane starts 9 bytes after the first.
        result.uv_row_stride = (stride + 1) / 2;
        const uint8_t* second =
            chroma + static_cast<ptrdiff_t>((height + 1) / 2) *
                         static_cast<ptrdiff_t>((stride + 1) / 2);
        // YV12 stores V first, while YV21 stores U first.
        if (format == Format::kYV12) {
          result.v_buffer = chroma;
          result.u_buffer = second;
        } else {
          result.u_buffer = chroma;
          result.v_buffer = second;
        }
      }
      break;
    }
    default:
      return absl::InvalidArgumentError(
          "The source FrameBuffer must be consisted by 1, 2, or 3 planes");
  }
  return result;
}

}  // namespace tflite::task::vision
