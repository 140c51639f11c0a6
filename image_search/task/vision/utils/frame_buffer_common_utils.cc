/*
 * Checks and builds FrameBuffer objects for the image operations. Byte sizes and UV plane sizes
 * are worked out per format, with odd sizes rounded up for chroma and totals capped at
 * kMaxFrameBufferByteSize. The validators check one buffer's planes, strides and dimensions, and
 * the inputs of resize, rotate, crop, flip and format conversion, each returning an error status
 * on the first failed rule. The Create functions wrap caller memory as planes, filling in default
 * strides, and for YUV they put the chroma planes in the order each format expects.
 */
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"

#include <algorithm>
#include <vector>

#include "absl/strings/str_format.h"
#include "util/task/status_macros.h"

namespace tflite::task::vision {
namespace {

using Format = FrameBuffer::Format;

// The four YUV formats are those whose chroma is subsampled by two in each direction.
bool IsYuv(Format f) {
  return f == Format::kNV12 || f == Format::kNV21 || f == Format::kYV12 ||
         f == Format::kYV21;
}

// Accepts only enum values 0 through 6; anything else cast into a Format is rejected.
bool IsKnownFormat(Format f) {
  const int v = static_cast<int>(f);
  return v >= 0 && v <= 6;
}

// Any two YUV formats count as compatible, as do RGB and RGBA in either order; any other pair must
// be the same format.
bool AreBufferFormatsCompatible(const FrameBuffer& a, const FrameBuffer& b) {
  const Format fa = a.format();
  const Format fb = b.format();
  if (IsYuv(fa) && IsYuv(fb)) return true;
  const auto is_rgb = [](Format f) {
    return f == Format::kRGBA || f == Format::kRGB;
  };
  if (is_rgb(fa) && is_rgb(fb)) return true;
  return fa == fb;
}

// Bytes per pixel of the first plane of a one-plane format.
int PackedBytesPerPixel(Format f) {
  // YUV formats fall to 1 here, which is the luma plane's byte per pixel.
  switch (f) {
    case Format::kRGBA:
      return 4;
    case Format::kRGB:
      return 3;
    default:
      return 1;
  }
}

}  // namespace

int64_t GetFrameBufferByteSize(FrameBuffer::Dimension dimension,
                               FrameBuffer::Format format) {
  // A zero or negative dimension gives size 0 rather than an error.
  if (dimension.width <= 0 || dimension.height <= 0) return 0;
  const int64_t w = dimension.width;
  const int64_t h = dimension.height;
  int64_t size = 0;
  switch (format) {
    case Format::kRGBA:
      size = w * h * 4;
      break;
    case Format::kRGB:
      size = w * h * 3;
      break;
    case Format::kNV12:
    case Format::kNV21:
    case Format::kYV12:
    case Format::kYV21:
      // Luma is one byte per pixel and the two chroma planes are each rounded up to half size; for
      // 5x3 that is 15 + 2*3*2 = 27 bytes.
      size = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
      break;
    case Format::kGRAY:
      size = w * h;
      break;
    default:
      return 0;
  }
  // The result is capped, so a size equal to kMaxFrameBufferByteSize means "this large or larger",
  // which is why the validator tests with >=.
  return std::min(size, kMaxFrameBufferByteSize);
}

int64_t GetBufferByteSize(FrameBuffer::Dimension dimension,
                          FrameBuffer::Format format) {
  return GetFrameBufferByteSize(dimension, format);
}

// Only one-plane packed formats have a single pixel stride; YUV formats get an error.
absl::StatusOr<int> GetPixelStrides(FrameBuffer::Format format) {
  switch (format) {
    case Format::kRGBA:
      return 4;
    case Format::kRGB:
      return 3;
    case Format::kGRAY:
      return 1;
    default:
      return absl::InvalidArgumentError(
          absl::StrFormat("GetPixelStrides does not support format: %i.",
                          static_cast<int>(format)));
  }
}

absl::StatusOr<const uint8_t*> GetUvRawBuffer(const FrameBuffer& buffer) {
  if (buffer.format() != Format::kNV12 && buffer.format() != Format::kNV21) {
    return absl::InvalidArgumentError(
        "Only support getting biplanar UV buffer from NV12/NV21 frame buffer.");
  }
  ASSIGN_OR_RETURN(FrameBuffer::YuvData yuv,
                   FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
  // Returns the chroma pointer that starts the interleaved plane, U for NV12 and V for NV21.
  return buffer.format() == Format::kNV12 ? yuv.u_buffer : yuv.v_buffer;
}

absl::StatusOr<FrameBuffer::Dimension> GetUvPlaneDimension(
    FrameBuffer::Dimension dimension, FrameBuffer::Format format) {
  if (dimension.width <= 0 || dimension.height <= 0) {
    return absl::InvalidArgumentError(
        absl::StrFormat("Invalid input dimension: {%d, %d}.", dimension.width,
                        dimension.height));
  }
  if (!IsYuv(format)) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "Input format is not YUV-like: %i.", static_cast<int>(format)));
  }
  // Halves and rounds up, so a 5x3 frame has a 3x2 chroma plane.
  return FrameBuffer::Dimension{(dimension.width + 1) / 2,
                                (dimension.height + 1) / 2};
}

// The corners are inclusive, so x0 = 2, x1 = 5 gives a width of 4.
FrameBuffer::Dimension GetCropDimension(int x0, int x1, int y0, int y1) {
  return {x1 - x0 + 1, y1 - y0 + 1};
}

absl::Status ValidateBufferPlaneMetadata(const FrameBuffer& buffer) {
  // The checks run in order and the first failure is returned, so a missing plane is reported
  // before a bad dimension.
  if (buffer.plane_count() < 1) {
    return absl::InvalidArgumentError(
        "There must be at least 1 plane specified.");
  }
  for (int i = 0; i < buffer.plane_count(); ++i) {
    const FrameBuffer::Stride& s = buffer.plane(i).stride;
    if (s.row_stride_bytes <= 0 || s.pixel_stride_bytes <= 0) {
      return absl::InvalidArgumentError("Invalid stride information.");
    }
    if (buffer.plane(i).buffer == nullptr) {
      return absl::InvalidArgumentError("Missing plane buffer.");
    }
  }
  const FrameBuffer::Dimension dim = buffer.dimension();
  if (dim.width <= 0 || dim.height <= 0) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "Invalid buffer dimension: {%d, %d}.", dim.width, dim.height));
  }
  if (!IsKnownFormat(buffer.format())) {
    return absl::InternalError(absl::StrFormat(
        "Unsupported buffer format: %i.", static_cast<int>(buffer.format())));
  }
  // Because the byte size is capped, reaching the cap marks a frame too large.
  if (GetFrameBufferByteSize(dim, buffer.format()) >=
      kMaxFrameBufferByteSize) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "Buffer dimension {%d, %d} is too large.", dim.width, dim.height));
  }
  // Rows must hold the pixels they claim, so that no operation reads or
  // writes past the end of a row.
  if (IsYuv(buffer.format())) {
    // For YUV the row strides come from the parsed plane data, since chroma rows may be
    // interleaved; for width 5 the chroma row needs 3 samples, so with pixel stride 2 at least 6
    // bytes.
    ASSIGN_OR_RETURN(FrameBuffer::YuvData yuv,
                     FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
    const int64_t uv_width = (dim.width + 1) / 2;
    if (yuv.y_row_stride < dim.width || yuv.uv_pixel_stride < 1 ||
        yuv.uv_row_stride < uv_width * yuv.uv_pixel_stride) {
      return absl::InvalidArgumentError("Invalid stride information.");
    }
  } else {
    // Packed formats need width times bytes per pixel in each row; a 640-wide RGB row needs at
    // least 1920 bytes.
    const int64_t min_row =
        int64_t{dim.width} * PackedBytesPerPixel(buffer.format());
    if (buffer.plane(0).stride.row_stride_bytes < min_row) {
      return absl::InvalidArgumentError("Invalid stride information.");
    }
  }
  // Also bounds each plane's row stride times the height, which can exceed the packed size when
  // rows are padded.
  for (int i = 0; i < buffer.plane_count(); ++i) {
    if (int64_t{buffer.plane(i).stride.row_stride_bytes} * dim.height >=
        kMaxFrameBufferByteSize) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "Buffer dimension {%d, %d} is too large.", dim.width, dim.height));
    }
  }
  return absl::OkStatus();
}

absl::Status ValidateBufferFormat(const FrameBuffer& buffer) {
  switch (buffer.format()) {
    case Format::kGRAY:
    case Format::kRGB:
    case Format::kRGBA:
      if (buffer.plane_count() == 1) return absl::OkStatus();
      return absl::InvalidArgumentError(
          "Plane count must be 1 for grayscale and RGB[a] buffers.");
    case Format::kNV21:
    case Format::kNV12:
    case Format::kYV21:
    case Format::kYV12:
      // YUV formats are accepted whatever their plane count, since they come in one, two or three
      // planes.
      return absl::OkStatus();
    default:
      return absl::InternalError(absl::StrFormat(
          "Unsupported buffer format: %i.", static_cast<int>(buffer.format())));
  }
}

absl::Status ValidateBufferFormats(const FrameBuffer& buffer1,
                                   const FrameBuffer& buffer2) {
  RETURN_IF_ERROR(ValidateBufferFormat(buffer1));
  RETURN_IF_ERROR(ValidateBufferFormat(buffer2));
  return absl::OkStatus();
}

absl::Status ValidateResizeBufferInputs(const FrameBuffer& buffer,
                                        const FrameBuffer& output_buffer) {
  bool valid_format = false;
  switch (buffer.format()) {
    case Format::kGRAY:
    case Format::kRGB:
    case Format::kNV12:
    case Format::kNV21:
    case Format::kYV12:
    case Format::kYV21:
      valid_format = buffer.format() == output_buffer.format();
      break;
    // RGBA is the only input whose output may be another format, RGB, so a resize can also drop
    // alpha.
    case Format::kRGBA:
      valid_format = output_buffer.format() == Format::kRGBA ||
                     output_buffer.format() == Format::kRGB;
      break;
    default:
      return absl::InternalError(absl::StrFormat(
          "Unsupported buffer format: %i.", static_cast<int>(buffer.format())));
  }
  if (!valid_format) {
    return absl::InvalidArgumentError(
        "Input and output buffer formats must match.");
  }
  // After the pairing rule, each buffer's own format and plane count are checked.
  return ValidateBufferFormats(buffer, output_buffer);
}

absl::Status ValidateRotateBufferInputs(const FrameBuffer& buffer,
                                        const FrameBuffer& output_buffer,
                                        int angle_deg) {
  if (!AreBufferFormatsCompatible(buffer, output_buffer)) {
    return absl::InvalidArgumentError(
        "Input and output buffer formats must match.");
  }
  // Only 90, 180 and 270 pass; 0 and 360 are rejected.
  const bool is_valid_angle =
      angle_deg > 0 && angle_deg < 360 && angle_deg % 90 == 0;
  if (!is_valid_angle) {
    return absl::InvalidArgumentError(
        "Rotation angle must be between 0 and 360, in multiples of 90 "
        "degrees.");
  }
  const FrameBuffer::Dimension in = buffer.dimension();
  const FrameBuffer::Dimension out = output_buffer.dimension();
  // 90 and 270 swap width and height, so a 640x480 input needs a 480x640 output; 180 keeps them.
  const bool valid_dims = (angle_deg == 180) ? in == out : in.Swap() == out;
  if (!valid_dims) {
    return absl::InvalidArgumentError(
        "Output buffer has invalid dimensions for rotation.");
  }
  return absl::OkStatus();
}

absl::Status ValidateCropBufferInputs(const FrameBuffer& buffer,
                                      const FrameBuffer& output_buffer, int x0,
                                      int y0, int x1, int y1) {
  if (!AreBufferFormatsCompatible(buffer, output_buffer)) {
    return absl::InvalidArgumentError(
        "Input and output buffer formats must match.");
  }
  // The corners are inclusive and must lie inside the input, with x1 >= x0 and y1 >= y0.
  const bool valid = x0 >= 0 && y0 >= 0 && x1 < buffer.dimension().width &&
                     y1 < buffer.dimension().height && x1 >= x0 && y1 >= y0;
  if (!valid) {
    return absl::InvalidArgumentError("Invalid crop coordinates.");
  }
  return absl::OkStatus();
}

absl::Status ValidateFlipBufferInputs(const FrameBuffer& buffer,
                                      const FrameBuffer& output_buffer) {
  if (!AreBufferFormatsCompatible(buffer, output_buffer)) {
    return absl::InvalidArgumentError(
        "Input and output buffer formats must match.");
  }
  if (buffer.dimension() != output_buffer.dimension()) {
    return absl::InvalidArgumentError(
        "Input and output buffers must have the same dimensions.");
  }
  return absl::OkStatus();
}

absl::Status ValidateConvertFormats(FrameBuffer::Format from_format,
                                    FrameBuffer::Format to_format) {
  // Converting a format to itself is an error.
  if (from_format == to_format) {
    return absl::InvalidArgumentError("Formats must be different.");
  }
  switch (from_format) {
    case Format::kGRAY:
      return absl::InvalidArgumentError(
          "Grayscale format does not convert to other formats.");
    case Format::kRGB:
    case Format::kRGBA:
    case Format::kNV12:
    case Format::kNV21:
    case Format::kYV12:
    case Format::kYV21:
      return absl::OkStatus();
    default:
      return absl::InternalError(absl::StrFormat(
          "Unsupported buffer format: %i.", static_cast<int>(from_format)));
  }
}

namespace {

std::unique_ptr<FrameBuffer> CreateOnePlane(
    const uint8_t* input, FrameBuffer::Dimension dimension, Format format,
    int bytes_per_pixel, FrameBuffer::Orientation orientation,
    absl::Time timestamp, FrameBuffer::Stride stride) {
  // A zero stride means packed rows: for an 8-wide RGB frame, 24 bytes per row and 3 per pixel.
  if (stride == FrameBuffer::Stride{0, 0}) {
    stride = {dimension.width * bytes_per_pixel, bytes_per_pixel};
  }
  return std::make_unique<FrameBuffer>(
      std::vector<FrameBuffer::Plane>{{input, stride}}, dimension, format,
      orientation, timestamp);
}

}  // namespace

std::unique_ptr<FrameBuffer> CreateFromRgbaRawBuffer(
    const uint8_t* input, FrameBuffer::Dimension dimension,
    FrameBuffer::Orientation orientation, absl::Time timestamp,
    FrameBuffer::Stride stride) {
  return CreateOnePlane(input, dimension, Format::kRGBA, 4, orientation,
                        timestamp, stride);
}

std::unique_ptr<FrameBuffer> CreateFromRgbRawBuffer(
    const uint8_t* input, FrameBuffer::Dimension dimension,
    FrameBuffer::Orientation orientation, absl::Time timestamp,
    FrameBuffer::Stride stride) {
  return CreateOnePlane(input, dimension, Format::kRGB, 3, orientation,
                        timestamp, stride);
}

std::unique_ptr<FrameBuffer> CreateFromGrayRawBuffer(
    const uint8_t* input, FrameBuffer::Dimension dimension,
    FrameBuffer::Orientation orientation, absl::Time timestamp,
    FrameBuffer::Stride stride) {
  return CreateOnePlane(input, dimension, Format::kGRAY, 1, orientation,
                        timestamp, stride);
}

absl::StatusOr<std::unique_ptr<FrameBuffer>> CreateFromYuvRawBuffer(
    const uint8_t* y_plane, const uint8_t* u_plane, const uint8_t* v_plane,
    FrameBuffer::Format format, FrameBuffer::Dimension dimension,
    int row_stride_y, int row_stride_uv, int pixel_stride_uv,
    FrameBuffer::Orientation orientation, absl::Time timestamp) {
  // Luma samples are one byte apart; both chroma planes share the given row and pixel strides.
  const FrameBuffer::Plane y{y_plane, {row_stride_y, 1}};
  const FrameBuffer::Plane u{u_plane, {row_stride_uv, pixel_stride_uv}};
  const FrameBuffer::Plane v{v_plane, {row_stride_uv, pixel_stride_uv}};
  // NV12 and YV21 list U before V, NV21 and YV12 list V before U, matching where each format
  // stores its chroma.
  switch (format) {
    case Format::kNV12:
    case Format::kYV21:
      return std::make_unique<FrameBuffer>(
          std::vector<FrameBuffer::Plane>{y, u, v}, dimension, format,
          orientation, timestamp);
    case Format::kNV21:
    case Format::kYV12:
      return std::make_unique<FrameBuffer>(
          std::vector<FrameBuffer::Plane>{y, v, u}, dimension, format,
          orientation, timestamp);
    default:
      return absl::InvalidArgumentError(absl::StrFormat(
          "Input format is not YUV-like: %i.", static_cast<int>(format)));
  }
}

absl::StatusOr<std::unique_ptr<FrameBuffer>> CreateFromRawBuffer(
    const uint8_t* buffer, FrameBuffer::Dimension dimension,
    FrameBuffer::Format target_format, FrameBuffer::Orientation orientation,
    absl::Time timestamp) {
  switch (target_format) {
    case Format::kRGBA:
      return CreateFromRgbaRawBuffer(buffer, dimension, orientation, timestamp);
    case Format::kRGB:
      return CreateFromRgbRawBuffer(buffer, dimension, orientation, timestamp);
    case Format::kGRAY:
      return CreateFromGrayRawBuffer(buffer, dimension, orientation, timestamp);
    case Format::kNV12:
    // The single plane's row stride is the width, one byte per luma sample.
    case Format::kNV21:
      // One plane: the chroma rows follow the luma rows.
      return std::make_unique<FrameBuffer>(
          std::vector<FrameBuffer::Plane>{{buffer, {dimension.width, 1}}},
          dimension, target_format, orientation, timestamp);
    case Format::kYV12:
    case Format::kYV21: {
      ASSIGN_OR_RETURN(FrameBuffer::Dimension uv,
                       GetUvPlaneDimension(dimension, target_format));
      // The chroma planes follow the luma plane back to back; for 4x4 the first starts at byte 16
      // and the second at 20.
      const uint8_t* first =
          buffer + int64_t{dimension.width} * dimension.height;
      const uint8_t* second = first + int64_t{uv.width} * uv.height;
      // YV12 stores V first, so the first block is passed as V; together with the plane order
      // above, the planes end up in memory order for both YV formats.
      const bool v_first = target_format == Format::kYV12;
      return CreateFromYuvRawBuffer(
          buffer, v_first ? second : first, v_first ? first : second,
          target_format, dimension, dimension.width, uv.width, 1, orientation,
          timestamp);
    }
    default:
      return absl::InternalError(
          absl::StrFormat("Unsupported buffer format: %i.",
                          static_cast<int>(target_format)));
  }
}

}  // namespace tflite::task::vision
