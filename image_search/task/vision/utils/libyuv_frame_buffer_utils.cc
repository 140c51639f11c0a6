/*
 * Crops, resizes, rotates, flips and converts FrameBuffer images using libyuv, for RGBA, RGB, gray
 * and the NV12/NV21/YV12/YV21 YUV layouts. The public LibyuvFrameBufferUtils methods first
 * validate the buffers with the shared frame-buffer helpers. They then switch on the input format
 * and hand off to file-local routines that make one libyuv call per plane or per image. All pixels
 * are written into memory the caller has already allocated in the output FrameBuffer. Where there
 * is no direct libyuv route, pixels pass through zero-filled scratch vectors in a 4-byte or planar
 * layout first; this covers 3-byte RGB scaling and rotation, RGB to semi-planar, NV rotation and
 * RGBA to gray. Nonzero libyuv results become statuses that carry a backend-error payload.
 */
#include "image_search/task/vision/utils/libyuv_frame_buffer_utils.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "image_search/task/common/tflite_support_status.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"
#include "libyuv.h"
#include "util/task/status_macros.h"

namespace tflite::task::vision {
namespace {

using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;
using Format = FrameBuffer::Format;

// Error messages report a format by its integer enum value rather than by name.
int FormatValue(Format f) { return static_cast<int>(f); }

// Builds the status for a failed libyuv call. The message names the routine, the payload marks the
// image backend as the source, and the code is kUnknown unless the caller passes another, such as
// kInternal.
absl::Status BackendError(absl::string_view routine,
                          absl::StatusCode code = absl::StatusCode::kUnknown) {
  return CreateStatusWithPayload(
      code, absl::StrFormat("Libyuv %s operation failed.", routine),
      TfLiteSupportStatus::kImageProcessingBackendError);
}

// The result `ret` of libyuv routine `routine` as a status.
absl::Status Checked(int ret, absl::string_view routine,
                     absl::StatusCode code = absl::StatusCode::kUnknown) {
  // libyuv routines return 0 on success. Any other value, for example -1 on bad arguments, becomes
  // a BackendError with the given code.
  return ret == 0 ? absl::OkStatus() : BackendError(routine, code);
}

// The writable first plane of a caller-prepared output.
struct OutputPlane {
  // Only plane 0 is read. For a multi-plane YUV output, data is therefore the luma plane, and the
  // YUV paths take their plane pointers from GetYuvDataFromFrameBuffer instead. The cast is needed
  // because FrameBuffer exposes planes as const while the output is written in place.
  explicit OutputPlane(FrameBuffer* output)
      : data(const_cast<uint8_t*>(output->plane(0).buffer)),
        stride(output->plane(0).stride.row_stride_bytes) {}
  // Start of the first output row, passed to libyuv as the destination pointer.
  uint8_t* data;
  // Bytes between the starts of two consecutive output rows, passed to libyuv as the destination
  // stride.
  int stride;
};

// kInternal with the image-processing payload. Most format switches below use this as their
// default case.
absl::Status UnsupportedFormat(Format f) {
  return CreateStatusWithPayload(
      absl::StatusCode::kInternal,
      absl::StrFormat("Format %i is not supported.", FormatValue(f)),
      TfLiteSupportStatus::kImageProcessingError);
}

// Reported when a format that should be packed into one plane arrives with more than one.
absl::Status SinglePlaneOnly(Format f) {
  return CreateStatusWithPayload(
      absl::StatusCode::kInternal,
      absl::StrFormat("Only single plane is supported for format %i.",
                      FormatValue(f)),
      TfLiteSupportStatus::kImageProcessingError);
}

// A buffer with zero or one plane passes; only a count above one is rejected. This guards every
// routine that treats plane 0 as the whole packed image.
absl::Status CheckSinglePlane(const FrameBuffer& buffer) {
  if (buffer.plane_count() > 1) return SinglePlaneOnly(buffer.format());
  return absl::OkStatus();
}

// Writable pointer to pixels of the caller-prepared output.
uint8_t* Mutable(const uint8_t* p) { return const_cast<uint8_t*>(p); }

// Both sides are validated, so the interleaved chroma plane of an NV buffer
// is its lower-address chroma pointer.
const uint8_t* InterleavedUv(const FrameBuffer::YuvData& yuv) {
  // For kNV12 this is u_buffer and for kNV21 it is v_buffer, because each interleaved pair stores
  // its first chroma byte at the plane start.
  return yuv.u_buffer < yuv.v_buffer ? yuv.u_buffer : yuv.v_buffer;
}

// Semi-planar formats hold one interleaved chroma plane, while kYV12 and kYV21 hold separate U and
// V planes.
bool IsSemiPlanar(Format f) { return f == Format::kNV12 || f == Format::kNV21; }

// Routines that copy one-plane pixels as they are write the input's bytes
// per pixel, so the output must be of the very same format.
absl::Status RequireSameFormat(const FrameBuffer& buffer,
                               const FrameBuffer& output) {
  // This check is separate from ValidateBufferFormats because copy, mirror and rotate of packed
  // pixels have no conversion step.
  if (buffer.format() != output.format()) {
    return absl::InvalidArgumentError(
        "Input and output buffer formats must match.");
  }
  return absl::OkStatus();
}

// Zero-filled scratch memory for `size` bytes.
std::vector<uint8_t> Scratch(int64_t size) {
  // The 64-bit size from GetFrameBufferByteSize is narrowed to size_t. Zero fill leaves any byte a
  // routine does not write at a known value.
  return std::vector<uint8_t>(static_cast<size_t>(size), 0);
}

// kRGB plane -> 4-byte-per-pixel buffer of the same channel order.
absl::Status ConvertRgbToArgb(const FrameBuffer& buffer, uint8_t* dest,
                              int dest_stride) {
  // Plane metadata is checked before the format, so malformed metadata is reported ahead of a
  // wrong format.
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(buffer));
  if (buffer.format() != Format::kRGB) {
    return CreateStatusWithPayload(absl::StatusCode::kInternal,
                                   "RGB input format is expected.",
                                   TfLiteSupportStatus::kImageProcessingError);
  }
  // dest is caller scratch sized for 4 bytes per pixel. Only a null pointer and a stride below 1
  // are rejected here.
  if (dest == nullptr || dest_stride < 1) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInternal,
        "Invalid destination arguments for ConvertRgbToArgb.",
        TfLiteSupportStatus::kImageProcessingError);
  }
  RETURN_IF_ERROR(CheckSinglePlane(buffer));
  // libyuv's RGB24ToARGB keeps each pixel's three bytes in order and appends an opaque alpha byte,
  // so rows grow from width*3 to width*4 bytes.
  return Checked(
      libyuv::RGB24ToARGB(
          buffer.plane(0).buffer, buffer.plane(0).stride.row_stride_bytes, dest,
          dest_stride, buffer.dimension().width, buffer.dimension().height),
      "RGB24ToARGB");
}

// 4-byte-per-pixel buffer -> kRGB output of the same channel order.
absl::Status ConvertArgbToRgb(const uint8_t* src, int src_stride,
                              FrameBuffer* output) {
  // The output's own dimension drives the copy, so src must hold at least that many rows of 4-byte
  // pixels at src_stride.
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(*output));
  const OutputPlane dst(output);
  if (output->format() != Format::kRGB) {
    return absl::InternalError("RGB input format is expected.");
  }
  if (src == nullptr || src_stride < 1) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInternal,
        "Invalid source arguments for ConvertArgbToRgb.",
        TfLiteSupportStatus::kImageProcessingError);
  }
  RETURN_IF_ERROR(CheckSinglePlane(*output));
  // ARGBToRGB24 keeps the first three bytes of each 4-byte pixel and drops the fourth.
  return Checked(libyuv::ARGBToRGB24(src, src_stride, dst.data, dst.stride,
                                     output->dimension().width,
                                     output->dimension().height),
                 "ARGBToRGB24");
}

// kRGBA (R G B A) -> libyuv ARGB (B G R A) in `dest`.
absl::Status ConvertRgbaToArgb(const FrameBuffer& buffer, uint8_t* dest,
                               int dest_stride) {
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(buffer));
  if (buffer.format() != Format::kRGBA) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInternal, "RGBA input format is expected.",
        TfLiteSupportStatus::kImageProcessingBackendError);
  }
  if (buffer.dimension().width < 1) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInternal,
        "Invalid source arguments for ConvertRgbaToArgb.",
        TfLiteSupportStatus::kImageProcessingBackendError);
  }
  RETURN_IF_ERROR(CheckSinglePlane(buffer));
  // libyuv names formats by word order, so its ABGR holds bytes R,G,B,A in memory. ABGRToARGB
  // swaps the first and third byte of each pixel, and a failure is reported as kInternal rather
  // than kUnknown.
  return Checked(libyuv::ABGRToARGB(buffer.plane(0).buffer,
                                    buffer.plane(0).stride.row_stride_bytes,
                                    dest, dest_stride, buffer.dimension().width,
                                    buffer.dimension().height),
                 "ABGRToARGB", absl::StatusCode::kInternal);
}

// ---- Conversion -----------------------------------------------------------

absl::Status ConvertFromNv(const FrameBuffer& buffer, FrameBuffer* output) {
  // w and h come from the input. Convert has already required the output to have the same
  // dimension.
  const OutputPlane dst(output);
  const bool nv12 = buffer.format() == Format::kNV12;
  ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                   FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
  const int w = buffer.dimension().width;
  const int h = buffer.dimension().height;
  // Start of the interleaved chroma plane. NV12 pairs begin with U and NV21 pairs begin with V.
  const uint8_t* src_uv = nv12 ? in.u_buffer : in.v_buffer;
  switch (output->format()) {
    case Format::kRGBA: {
      // libyuv ABGR writes R,G,B,A per pixel, which matches the kRGBA layout.
      return Checked(nv12 ? libyuv::NV12ToABGR(in.y_buffer, in.y_row_stride,
                                               src_uv, in.uv_row_stride,
                                               dst.data, dst.stride, w, h)
                          : libyuv::NV21ToABGR(in.y_buffer, in.y_row_stride,
                                               src_uv, in.uv_row_stride,
                                               dst.data, dst.stride, w, h),
                     nv12 ? "NV12ToABGR" : "NV21ToABGR");
    }
    case Format::kRGB: {
      // libyuv RAW writes the three bytes R,G,B per pixel, where its RGB24 writes B,G,R.
      return Checked(
          nv12
              ? libyuv::NV12ToRAW(in.y_buffer, in.y_row_stride, src_uv,
                                  in.uv_row_stride, dst.data, dst.stride, w, h)
              : libyuv::NV21ToRAW(in.y_buffer, in.y_row_stride, src_uv,
                                  in.uv_row_stride, dst.data, dst.stride, w, h),
          nv12 ? "NV12ToRAW" : "NV21ToRAW");
    }
    case Format::kNV12:
    case Format::kNV21: {
      // Semi-planar to semi-planar: luma is copied unchanged at w by h. Chroma covers uv.width by
      // uv.height pairs taken from the input's dimension, and each pair is written with its two
      // bytes exchanged.
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output));
      ASSIGN_OR_RETURN(FrameBuffer::Dimension uv,
                       GetUvPlaneDimension(buffer.dimension(), buffer.format()));
      libyuv::CopyPlane(in.y_buffer, in.y_row_stride, Mutable(out.y_buffer),
                        out.y_row_stride, w, h);
      libyuv::SwapUVPlane(src_uv, in.uv_row_stride,
                          Mutable(InterleavedUv(out)), out.uv_row_stride,
                          uv.width, uv.height);
      return absl::OkStatus();
    }
    case Format::kYV12:
    case Format::kYV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output));
      // For this case the size is taken from the output; Convert makes it equal to the input's
      // size.
      const int ow = output->dimension().width;
      const int oh = output->dimension().height;
      return Checked(
          nv12 ? libyuv::NV12ToI420(in.y_buffer, in.y_row_stride, src_uv,
                                    in.uv_row_stride, Mutable(out.y_buffer),
                                    out.y_row_stride, Mutable(out.u_buffer),
                                    out.uv_row_stride, Mutable(out.v_buffer),
                                    out.uv_row_stride, ow, oh)
               : libyuv::NV21ToI420(in.y_buffer, in.y_row_stride, src_uv,
                                    in.uv_row_stride, Mutable(out.y_buffer),
                                    out.y_row_stride, Mutable(out.u_buffer),
                                    out.uv_row_stride, Mutable(out.v_buffer),
                                    out.uv_row_stride, ow, oh),
          nv12 ? "NV12ToI420" : "NV21ToI420");
    }
    case Format::kGRAY:
      // Gray output keeps only the luma plane; the chroma plane is never read.
      libyuv::CopyPlane(in.y_buffer, in.y_row_stride, dst.data, dst.stride,
                        output->dimension().width, output->dimension().height);
      return absl::OkStatus();
    default:
      // Both branches report the same message. Only the kNV21 branch attaches the image-processing
      // payload.
      if (nv12) {
        return absl::InternalError(absl::StrFormat(
            "Format %i is not supported.", FormatValue(output->format())));
      }
      return UnsupportedFormat(output->format());
  }
}

absl::Status ConvertFromYv(const FrameBuffer& buffer, FrameBuffer* output) {
  // The input has separate U and V planes that share uv_row_stride.
  const OutputPlane dst(output);
  ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                   FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
  const int w = buffer.dimension().width;
  const int h = buffer.dimension().height;
  switch (output->format()) {
    case Format::kRGBA:
      return Checked(
          libyuv::I420ToABGR(in.y_buffer, in.y_row_stride, in.u_buffer,
                             in.uv_row_stride, in.v_buffer, in.uv_row_stride,
                             dst.data, dst.stride, w, h),
          "I420ToABGR");
    case Format::kRGB:
      return Checked(
          libyuv::I420ToRAW(in.y_buffer, in.y_row_stride, in.u_buffer,
                            in.uv_row_stride, in.v_buffer, in.uv_row_stride,
                            dst.data, dst.stride, w, h),
          "I420ToRAW");
    case Format::kNV12: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output));
      // For kNV12 output the interleaved plane starts at out.u_buffer, and I420ToNV12 writes U,V
      // pairs there.
      return Checked(
          libyuv::I420ToNV12(
              in.y_buffer, in.y_row_stride, in.u_buffer, in.uv_row_stride,
              in.v_buffer, in.uv_row_stride, Mutable(out.y_buffer),
              out.y_row_stride, Mutable(out.u_buffer), out.uv_row_stride,
              output->dimension().width, output->dimension().height),
          "I420ToNV12");
    }
    case Format::kNV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output));
      // For kNV21 the interleaved plane starts at out.v_buffer, and I420ToNV21 writes V,U pairs
      // there.
      return Checked(
          libyuv::I420ToNV21(
              in.y_buffer, in.y_row_stride, in.u_buffer, in.uv_row_stride,
              in.v_buffer, in.uv_row_stride, Mutable(out.y_buffer),
              out.y_row_stride, Mutable(out.v_buffer), out.uv_row_stride,
              output->dimension().width, output->dimension().height),
          "I420ToNV21");
    }
    case Format::kYV12:
    case Format::kYV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output));
      ASSIGN_OR_RETURN(FrameBuffer::Dimension uv,
                       GetUvPlaneDimension(buffer.dimension(), buffer.format()));
      // Planar to planar is a plain three-plane copy. U goes to U and V goes to V, whatever order
      // the two planes have in memory.
      libyuv::CopyPlane(in.y_buffer, in.y_row_stride, Mutable(out.y_buffer),
                        out.y_row_stride, w, h);
      libyuv::CopyPlane(in.u_buffer, in.uv_row_stride, Mutable(out.u_buffer),
                        out.uv_row_stride, uv.width, uv.height);
      libyuv::CopyPlane(in.v_buffer, in.uv_row_stride, Mutable(out.v_buffer),
                        out.uv_row_stride, uv.width, uv.height);
      return absl::OkStatus();
    }
    case Format::kGRAY:
      // Only luma is copied into gray output.
      libyuv::CopyPlane(in.y_buffer, in.y_row_stride, dst.data, dst.stride,
                        output->dimension().width, output->dimension().height);
      return absl::OkStatus();
    default:
      return UnsupportedFormat(output->format());
  }
}

absl::Status ConvertFromRgba(const FrameBuffer& buffer, FrameBuffer* output) {
  // The input is read as one plane of packed 4-byte pixels at its own row stride.
  const OutputPlane dst(output);
  RETURN_IF_ERROR(CheckSinglePlane(buffer));
  const uint8_t* src = buffer.plane(0).buffer;
  const int src_stride = buffer.plane(0).stride.row_stride_bytes;
  const int w = buffer.dimension().width;
  const int h = buffer.dimension().height;
  switch (output->format()) {
    case Format::kRGB:
      // ARGBToRGB24 keeps the first three bytes of each pixel and drops the fourth, narrowing rows
      // from w*4 to w*3 bytes.
      return Checked(
          libyuv::ARGBToRGB24(src, src_stride, dst.data, dst.stride, w, h),
          "ABGRToRGB24");
    case Format::kNV12:
    case Format::kNV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output));
      const bool nv12 = output->format() == Format::kNV12;
      // libyuv ABGR is R,G,B,A in memory, matching kRGBA. The NV21 variant gets out.v_buffer
      // because its interleaved plane starts with V.
      return Checked(
          nv12 ? libyuv::ABGRToNV12(src, src_stride, Mutable(out.y_buffer),
                                    out.y_row_stride, Mutable(out.u_buffer),
                                    out.uv_row_stride, w, h)
               : libyuv::ABGRToNV21(src, src_stride, Mutable(out.y_buffer),
                                    out.y_row_stride, Mutable(out.v_buffer),
                                    out.uv_row_stride, w, h),
          nv12 ? "ABGRToNV12" : "ABGRToNV21");
    }
    case Format::kYV12:
    case Format::kYV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output));
      return Checked(
          libyuv::ABGRToI420(src, src_stride, Mutable(out.y_buffer),
                             out.y_row_stride, Mutable(out.u_buffer),
                             out.uv_row_stride, Mutable(out.v_buffer),
                             out.uv_row_stride, w, h),
          "ABGRToI420");
    }
    case Format::kGRAY: {
      // ARGBToJ400 needs B,G,R,A input, so the image is first reordered into tightly packed
      // scratch with a stride of w*4 bytes, for example 400 bytes for a 100-pixel row. J400 is
      // full-range luma.
      std::vector<uint8_t> argb =
          Scratch(GetFrameBufferByteSize(buffer.dimension(), Format::kRGBA));
      RETURN_IF_ERROR(ConvertRgbaToArgb(buffer, argb.data(), w * 4));
      return Checked(
          libyuv::ARGBToJ400(argb.data(), w * 4, dst.data, dst.stride, w, h),
          "ARGBToJ400");
    }
    default:
      return CreateStatusWithPayload(
          absl::StatusCode::kInternal,
          absl::StrFormat("Convert Rgba to format %i is not supported.",
                          FormatValue(output->format())),
          TfLiteSupportStatus::kImageProcessingError);
  }
}

absl::Status ConvertFromRgb(const FrameBuffer& buffer, FrameBuffer* output) {
  const OutputPlane dst(output);
  RETURN_IF_ERROR(CheckSinglePlane(buffer));
  const uint8_t* src = buffer.plane(0).buffer;
  const int src_stride = buffer.plane(0).stride.row_stride_bytes;
  const int w = buffer.dimension().width;
  const int h = buffer.dimension().height;
  switch (output->format()) {
    case Format::kRGBA:
      return Checked(
          libyuv::RGB24ToARGB(src, src_stride, dst.data, dst.stride, w, h),
          "RAWToARGB", absl::StatusCode::kInternal);
    case Format::kNV12:
    case Format::kNV21: {
      // No direct routine: through a planar temporary.
      std::vector<uint8_t> planar =
          Scratch(GetFrameBufferByteSize(buffer.dimension(), output->format()));
      // The temporary FrameBuffer only points into planar. That vector is declared first, so it
      // outlives the FrameBuffer, and its kYV21 layout lets ConvertFromYv interleave into the
      // caller's output afterwards.
      ASSIGN_OR_RETURN(std::unique_ptr<FrameBuffer> yuv,
                       CreateFromRawBuffer(planar.data(), buffer.dimension(),
                                           Format::kYV21));
      ASSIGN_OR_RETURN(FrameBuffer::YuvData tmp,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*yuv));
      // The input is read as R,G,B bytes. A failure stops the conversion before anything is
      // written to the output.
      RETURN_IF_ERROR(
          Checked(libyuv::RAWToI420(src, src_stride, Mutable(tmp.y_buffer),
                                    tmp.y_row_stride, Mutable(tmp.u_buffer),
                                    tmp.uv_row_stride, Mutable(tmp.v_buffer),
                                    tmp.uv_row_stride, w, h),
                  "RAWToI420", absl::StatusCode::kInternal));
      // ConvertFromYv picks I420ToNV12 or I420ToNV21 from the output's format.
      RETURN_IF_ERROR(ConvertFromYv(*yuv, output));
      return absl::OkStatus();
    }
    case Format::kYV12:
    case Format::kYV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output));
      // Planar output is filled directly, with U and V sharing the output's uv_row_stride.
      return Checked(libyuv::RAWToI420(src, src_stride, Mutable(out.y_buffer),
                                       out.y_row_stride, Mutable(out.u_buffer),
                                       out.uv_row_stride, Mutable(out.v_buffer),
                                       out.uv_row_stride, w, h),
                     "RAWToI420", absl::StatusCode::kInternal);
    }
    case Format::kGRAY:
      // RAWToJ400 produces full-range luma straight from the 3-byte input, with no scratch buffer.
      return Checked(
          libyuv::RAWToJ400(src, src_stride, dst.data, dst.stride, w, h),
          "RAWToJ400", absl::StatusCode::kInternal);
    default:
      return UnsupportedFormat(output->format());
  }
}

// ---- Scaling --------------------------------------------------------------

absl::Status ScaleRgba(const FrameBuffer& buffer, FrameBuffer* output,
                       libyuv::FilterMode filter) {
  // Both sides must be single-plane. The output may be kRGBA, or kRGB by way of a scratch step.
  const OutputPlane dst(output);
  RETURN_IF_ERROR(CheckSinglePlane(buffer));
  RETURN_IF_ERROR(CheckSinglePlane(*output));
  const FrameBuffer::Dimension out_dim = output->dimension();
  // libyuv's ARGB scaler moves each 4-byte pixel as a unit, so kRGBA's byte order survives scaling
  // unchanged.
  if (output->format() == Format::kRGBA) {
    return Checked(
        libyuv::ARGBScale(
            buffer.plane(0).buffer, buffer.plane(0).stride.row_stride_bytes,
            buffer.dimension().width, buffer.dimension().height, dst.data,
            dst.stride, out_dim.width, out_dim.height, filter),
        "ARGBScale");
  }
  // A kRGB output holds 3 bytes per pixel: scale into 4-byte scratch first.
  std::vector<uint8_t> scaled =
      Scratch(GetFrameBufferByteSize(out_dim, Format::kRGBA));
  // The scratch stride is out_dim.width*4, for example 1280 bytes for a 320-pixel row.
  RETURN_IF_ERROR(Checked(
      libyuv::ARGBScale(
          buffer.plane(0).buffer, buffer.plane(0).stride.row_stride_bytes,
          buffer.dimension().width, buffer.dimension().height, scaled.data(),
          out_dim.width * 4, out_dim.width, out_dim.height, filter),
      "ARGBScale"));
  // ConvertArgbToRgb rejects any output format other than kRGB, so other formats fail here, after
  // the scaling work.
  return ConvertArgbToRgb(scaled.data(), out_dim.width * 4, output);
}

absl::Status ScaleRgb(const FrameBuffer& buffer, FrameBuffer* output,
                      libyuv::FilterMode filter) {
  // The 3-byte input is widened to 4 bytes, scaled and narrowed back. Two scratch buffers are live
  // at once, with strides in_dim.width*4 and out_dim.width*4, for example 2560 and 1280 bytes for
  // 640 to 320 wide.
  RETURN_IF_ERROR(CheckSinglePlane(buffer));
  const FrameBuffer::Dimension in_dim = buffer.dimension();
  const FrameBuffer::Dimension out_dim = output->dimension();
  std::vector<uint8_t> src =
      Scratch(GetFrameBufferByteSize(in_dim, Format::kRGBA));
  RETURN_IF_ERROR(ConvertRgbToArgb(buffer, src.data(), in_dim.width * 4));
  std::vector<uint8_t> dst =
      Scratch(GetFrameBufferByteSize(out_dim, Format::kRGBA));
  RETURN_IF_ERROR(
      Checked(libyuv::ARGBScale(src.data(), in_dim.width * 4, in_dim.width,
                                in_dim.height, dst.data(), out_dim.width * 4,
                                out_dim.width, out_dim.height, filter),
              "ARGBScale"));
  return ConvertArgbToRgb(dst.data(), out_dim.width * 4, output);
}

absl::Status ScaleYuv(const FrameBuffer& buffer, FrameBuffer* output,
                      libyuv::FilterMode filter) {
  // Both sides are decoded into plane pointers first. A buffer that cannot be decoded returns its
  // error before any pixel is touched.
  ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                   FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
  ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                   FrameBuffer::GetYuvDataFromFrameBuffer(*output));
  const FrameBuffer::Dimension in_dim = buffer.dimension();
  const FrameBuffer::Dimension out_dim = output->dimension();
  if (IsSemiPlanar(buffer.format())) {
    // The output's interleaved plane is always taken at its own start, so a
    // differently ordered output is never written past its end.
    if (!IsSemiPlanar(output->format())) {
      return absl::InvalidArgumentError(
          "Input and output buffer formats must match.");
    }
    // NV12Scale moves chroma in 2-byte pairs. It therefore serves kNV21 too, as long as both sides
    // start at their lower-address chroma pointer.
    return Checked(
        libyuv::NV12Scale(in.y_buffer, in.y_row_stride, InterleavedUv(in),
                          in.uv_row_stride, in_dim.width, in_dim.height,
                          Mutable(out.y_buffer), out.y_row_stride,
                          Mutable(InterleavedUv(out)), out.uv_row_stride,
                          out_dim.width, out_dim.height, filter),
        "NV12Scale");
  }
  // The planar path, for kYV12 and kYV21 inputs, scales Y, U and V separately to the output's
  // size.
  return Checked(
      libyuv::I420Scale(
          in.y_buffer, in.y_row_stride, in.u_buffer, in.uv_row_stride,
          in.v_buffer, in.uv_row_stride, in_dim.width, in_dim.height,
          Mutable(out.y_buffer), out.y_row_stride, Mutable(out.u_buffer),
          out.uv_row_stride, Mutable(out.v_buffer), out.uv_row_stride,
          out_dim.width, out_dim.height, filter),
      "I420Scale");
}

absl::Status Scale(const FrameBuffer& buffer, FrameBuffer* output,
                   libyuv::FilterMode filter) {
  // Dispatches on the input's format. Callers pick the filter: kFilterBilinear for Resize and
  // crops, kFilterNone for nearest neighbour.
  const OutputPlane dst(output);
  switch (buffer.format()) {
    case Format::kRGBA:
      return ScaleRgba(buffer, output, filter);
    case Format::kRGB:
      return ScaleRgb(buffer, output, filter);
    case Format::kNV12:
    case Format::kNV21:
    case Format::kYV12:
    case Format::kYV21:
      return ScaleYuv(buffer, output, filter);
    case Format::kGRAY:
      RETURN_IF_ERROR(CheckSinglePlane(buffer));
      RETURN_IF_ERROR(CheckSinglePlane(*output));
      // ScalePlane returns nothing, so gray scaling always reports success once both single-plane
      // checks pass.
      libyuv::ScalePlane(buffer.plane(0).buffer,
                         buffer.plane(0).stride.row_stride_bytes,
                         buffer.dimension().width, buffer.dimension().height,
                         dst.data, dst.stride, output->dimension().width,
                         output->dimension().height, filter);
      return absl::OkStatus();
    default:
      return UnsupportedFormat(buffer.format());
  }
}

// ---- Crop -----------------------------------------------------------------

absl::Status CropCopy(const FrameBuffer& buffer, int x0, int y0, int x1,
                      int y1, FrameBuffer* output) {
  const OutputPlane dst(output);
  // Corners are inclusive. For example x0=10 and x1=29 give crop_w=20.
  const int crop_w = x1 - x0 + 1;
  const int crop_h = y1 - y0 + 1;
  switch (buffer.format()) {
    case Format::kRGBA:
    case Format::kRGB:
    case Format::kGRAY: {
      RETURN_IF_ERROR(CheckSinglePlane(buffer));
      RETURN_IF_ERROR(CheckSinglePlane(*output));
      // The copy moves raw bytes, so the two formats must be identical, not just compatible.
      RETURN_IF_ERROR(RequireSameFormat(buffer, *output));
      ASSIGN_OR_RETURN(int p, GetPixelStrides(buffer.format()));
      const int stride = buffer.plane(0).stride.row_stride_bytes;
      // Byte offset of the top-left pixel, computed in 64 bits. For example x0=10, y0=5, p=4 and a
      // stride of 2560 give 40 + 12800 = 12840.
      const uint8_t* src =
          buffer.plane(0).buffer + int64_t{x0} * p + int64_t{y0} * stride;
      // The row width passed is in bytes, p*crop_w.
      libyuv::CopyPlane(src, stride, dst.data, dst.stride, p * crop_w, crop_h);
      return absl::OkStatus();
    }
    case Format::kNV12:
    case Format::kNV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                       FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output));
      // Luma has one byte per pixel, so the origin is x0 plus y0 rows.
      libyuv::CopyPlane(in.y_buffer + x0 + int64_t{y0} * in.y_row_stride,
                        in.y_row_stride, Mutable(out.y_buffer),
                        out.y_row_stride, crop_w, crop_h);
      // GetUvRawBuffer gives each side's interleaved-plane start, independent of U/V order.
      ASSIGN_OR_RETURN(const uint8_t* in_uv, GetUvRawBuffer(buffer));
      ASSIGN_OR_RETURN(const uint8_t* out_uv, GetUvRawBuffer(*output));
      // Chroma is 2x2 subsampled, so the origin halves x0 and y0. The copy spans whole pairs:
      // x0=1, x1=4 gives ((4-1+2)/2)*2=4 bytes (two pairs), and y0=1, y1=4 gives (4-1+2)/2=2 rows.
      libyuv::CopyPlane(in_uv + int64_t{in.uv_row_stride} * (y0 / 2) +
                            int64_t{in.uv_pixel_stride} * (x0 / 2),
                        in.uv_row_stride, Mutable(out_uv), out.uv_row_stride,
                        ((x1 - x0 + 2) / 2) * 2, (y1 - y0 + 2) / 2);
      return absl::OkStatus();
    }
    case Format::kYV12:
    case Format::kYV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                       FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output));
      libyuv::CopyPlane(in.y_buffer + x0 + int64_t{y0} * in.y_row_stride,
                        in.y_row_stride, Mutable(out.y_buffer),
                        out.y_row_stride, crop_w, crop_h);
      // Chroma plane size comes from the crop size, not the full image's.
      ASSIGN_OR_RETURN(
          FrameBuffer::Dimension uv,
          GetUvPlaneDimension({crop_w, crop_h}, buffer.format()));
      // The same chroma offset serves U and V, because both planes share uv_row_stride and
      // uv_pixel_stride. For example x0=5 and y0=7 start at row 3 and sample 2.
      const int64_t offset = int64_t{in.uv_row_stride} * (y0 / 2) +
                             int64_t{in.uv_pixel_stride} * (x0 / 2);
      libyuv::CopyPlane(in.u_buffer + offset, in.uv_row_stride,
                        Mutable(out.u_buffer), out.uv_row_stride, uv.width,
                        uv.height);
      libyuv::CopyPlane(in.v_buffer + offset, in.uv_row_stride,
                        Mutable(out.v_buffer), out.uv_row_stride, uv.width,
                        uv.height);
      return absl::OkStatus();
    }
    default:
      return UnsupportedFormat(buffer.format());
  }
}

absl::Status CropResize(const FrameBuffer& buffer, int x0, int y0, int x1,
                        int y1, FrameBuffer* output) {
  // Inclusive corners give the size of the rectangle that will be scaled.
  const FrameBuffer::Dimension crop = GetCropDimension(x0, x1, y0, y1);
  switch (buffer.format()) {
    case Format::kRGBA:
    case Format::kRGB:
    case Format::kGRAY: {
      RETURN_IF_ERROR(CheckSinglePlane(buffer));
      ASSIGN_OR_RETURN(int p, GetPixelStrides(buffer.format()));
      const FrameBuffer::Stride stride = buffer.plane(0).stride;
      const uint8_t* origin = buffer.plane(0).buffer + int64_t{x0} * p +
                              int64_t{y0} * stride.row_stride_bytes;
      // The view borrows the input's memory with the original stride, so Scale walks only the crop
      // rectangle without copying it.
      FrameBuffer view({{origin, stride}}, crop, buffer.format(),
                       buffer.orientation(), buffer.timestamp());
      // Crops that change size always use bilinear filtering.
      return Scale(view, output, libyuv::kFilterBilinear);
    }
    case Format::kNV12:
    case Format::kNV21:
    case Format::kYV12:
    case Format::kYV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                       FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
      // The crop origin is found in every plane, then wrapped as a view with the original strides.
      const uint8_t* y = in.y_buffer + x0 + int64_t{y0} * in.y_row_stride;
      const int64_t offset = int64_t{in.uv_row_stride} * (y0 / 2) +
                             int64_t{in.uv_pixel_stride} * (x0 / 2);
      const FrameBuffer::Plane y_plane{y, {in.y_row_stride, 1}};
      const FrameBuffer::Plane u_plane{
          in.u_buffer + offset, {in.uv_row_stride, in.uv_pixel_stride}};
      const FrameBuffer::Plane v_plane{
          in.v_buffer + offset, {in.uv_row_stride, in.uv_pixel_stride}};
      // The planes are listed so the view decodes with the same chroma order as its format: U
      // before V for kNV12 and kYV21, V before U for kNV21 and kYV12.
      const bool u_first = buffer.format() == Format::kNV12 ||
                           buffer.format() == Format::kYV21;
      std::vector<FrameBuffer::Plane> planes =
          u_first ? std::vector<FrameBuffer::Plane>{y_plane, u_plane, v_plane}
                  : std::vector<FrameBuffer::Plane>{y_plane, v_plane, u_plane};
      // The view is used only by ScaleYuv, which reads its planes and dimension, so the timestamp
      // plays no part in the pixels.
      FrameBuffer view(std::move(planes), crop, buffer.format(),
                       buffer.orientation(), absl::Now());
      // ScaleYuv is called directly because the format is already known to be YUV.
      return ScaleYuv(view, output, libyuv::kFilterBilinear);
    }
    default:
      return UnsupportedFormat(buffer.format());
  }
}

// ---- Rotation -------------------------------------------------------------

libyuv::RotationMode GetLibyuvRotationMode(int angle_deg) {
  // libyuv rotates clockwise; our angles are counter-clockwise.
  switch (angle_deg % 360) {
    // The angle is reduced mod 360 first, so 450 maps like 90, to kRotate270. Other remainders,
    // including negative ones such as -90, fall to kRotate0.
    case 90:
      return libyuv::kRotate270;
    case 180:
      return libyuv::kRotate180;
    case 270:
      return libyuv::kRotate90;
    default:
      return libyuv::kRotate0;
  }
}

// Works like ScaleRgb: widen to 4 bytes, rotate, narrow back.
absl::Status RotateRgb(const FrameBuffer& buffer, int angle_deg,
                       FrameBuffer* output) {
  RETURN_IF_ERROR(CheckSinglePlane(buffer));
  const FrameBuffer::Dimension in_dim = buffer.dimension();
  const FrameBuffer::Dimension out_dim = output->dimension();
  std::vector<uint8_t> src =
      Scratch(GetFrameBufferByteSize(in_dim, Format::kRGBA));
  RETURN_IF_ERROR(ConvertRgbToArgb(buffer, src.data(), in_dim.width * 4));
  std::vector<uint8_t> dst =
      Scratch(GetFrameBufferByteSize(out_dim, Format::kRGBA));
  // ARGBRotate takes the input's size and writes rows of out_dim.width pixels. For 90 or 270 the
  // output therefore needs transposed dimensions, for example 640x480 in and 480x640 out.
  RETURN_IF_ERROR(
      Checked(libyuv::ARGBRotate(src.data(), in_dim.width * 4, dst.data(),
                                 out_dim.width * 4, in_dim.width, in_dim.height,
                                 GetLibyuvRotationMode(angle_deg)),
              "ARGBRotate"));
  return ConvertArgbToRgb(dst.data(), out_dim.width * 4, output);
}

absl::Status RotateNv(const FrameBuffer& buffer, int angle_deg,
                      FrameBuffer* output) {
  if (!IsSemiPlanar(buffer.format())) {
    return CreateStatusWithPayload(absl::StatusCode::kInternal,
                                   "kNV12 or kNV21 input formats are expected.",
                                   TfLiteSupportStatus::kImageProcessingError);
  }
  // Luma is rotated straight into the output. The rotate routine emits chroma as separate planes,
  // so U and V land in kYV21 scratch of the output's size and are interleaved afterwards.
  ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                   FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
  ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                   FrameBuffer::GetYuvDataFromFrameBuffer(*output));
  // The pair order is carried through unchanged; the output's interleaved
  // plane is always written from its own start.
  ASSIGN_OR_RETURN(const uint8_t* out_uv, GetUvRawBuffer(*output));
  const FrameBuffer::Dimension out_dim = output->dimension();
  std::vector<uint8_t> planar =
      Scratch(GetFrameBufferByteSize(out_dim, Format::kYV21));
  ASSIGN_OR_RETURN(std::unique_ptr<FrameBuffer> tmp_buffer,
                   CreateFromRawBuffer(planar.data(), out_dim, Format::kYV21));
  ASSIGN_OR_RETURN(FrameBuffer::YuvData tmp,
                   FrameBuffer::GetYuvDataFromFrameBuffer(*tmp_buffer));
  // InterleavedUv(in) hands the routine the start of the chroma plane for either pair order.
  RETURN_IF_ERROR(Checked(
      libyuv::NV12ToI420Rotate(
          in.y_buffer, in.y_row_stride, InterleavedUv(in), in.uv_row_stride,
          Mutable(out.y_buffer), out.y_row_stride, Mutable(tmp.u_buffer),
          tmp.uv_row_stride, Mutable(tmp.v_buffer), tmp.uv_row_stride,
          buffer.dimension().width, buffer.dimension().height,
          GetLibyuvRotationMode(angle_deg)),
      "Nv12ToI420Rotate"));
  // Dividing with (n + 1) / 2 rounds odd sizes up, so a 481-pixel-wide output gets 241 pairs per
  // row.
  libyuv::MergeUVPlane(tmp.u_buffer, tmp.uv_row_stride, tmp.v_buffer,
                       tmp.uv_row_stride, Mutable(out_uv), out.uv_row_stride,
                       (out_dim.width + 1) / 2, (out_dim.height + 1) / 2);
  return absl::OkStatus();
}

absl::Status ValidateFlip(const FrameBuffer& buffer,
                          const FrameBuffer& output) {
  // Both buffers' metadata is checked before the flip-specific and format checks.
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(buffer));
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(output));
  RETURN_IF_ERROR(ValidateFlipBufferInputs(buffer, output));
  return ValidateBufferFormats(buffer, output);
}

}  // namespace

// Corners are inclusive. If the output already has the crop's size the pixels are copied;
// otherwise the rectangle is scaled bilinearly into the output.
absl::Status LibyuvFrameBufferUtils::Crop(const FrameBuffer& buffer, int x0,
                                          int y0, int x1, int y1,
                                          FrameBuffer* output_buffer) {
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(buffer));
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(*output_buffer));
  RETURN_IF_ERROR(
      ValidateCropBufferInputs(buffer, *output_buffer, x0, y0, x1, y1));
  RETURN_IF_ERROR(ValidateBufferFormats(buffer, *output_buffer));
  // For example x0=0, x1=99, y0=0, y1=49 with a 100x50 output takes the copy path, while a 50x25
  // output takes the scaling path.
  if (GetCropDimension(x0, x1, y0, y1) == output_buffer->dimension()) {
    return CropCopy(buffer, x0, y0, x1, y1, output_buffer);
  }
  return CropResize(buffer, x0, y0, x1, y1, output_buffer);
}

// Scales the whole input to the output's dimension with bilinear filtering.
absl::Status LibyuvFrameBufferUtils::Resize(const FrameBuffer& buffer,
                                            FrameBuffer* output_buffer) {
  RETURN_IF_ERROR(ValidateResizeBufferInputs(buffer, *output_buffer));
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(buffer));
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(*output_buffer));
  return Scale(buffer, output_buffer, libyuv::kFilterBilinear);
}

// Same as Resize but with kFilterNone, which takes the nearest source pixel for each output pixel.
absl::Status LibyuvFrameBufferUtils::ResizeNearestNeighbor(
    const FrameBuffer& buffer, FrameBuffer* output_buffer) {
  RETURN_IF_ERROR(ValidateResizeBufferInputs(buffer, *output_buffer));
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(buffer));
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(*output_buffer));
  return Scale(buffer, output_buffer, libyuv::kFilterNone);
}

absl::Status LibyuvFrameBufferUtils::Rotate(const FrameBuffer& buffer,
                                            int angle_deg,
                                            FrameBuffer* output_buffer) {
  // Angle and dimensions are checked before formats and plane metadata.
  RETURN_IF_ERROR(
      ValidateRotateBufferInputs(buffer, *output_buffer, angle_deg));
  RETURN_IF_ERROR(ValidateBufferFormats(buffer, *output_buffer));
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(buffer));
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(*output_buffer));
  // dst is only used by the kRGBA and kGRAY paths; the YUV paths use their own plane pointers.
  const OutputPlane dst(output_buffer);
  const libyuv::RotationMode mode = GetLibyuvRotationMode(angle_deg);
  const FrameBuffer::Dimension d = buffer.dimension();
  switch (buffer.format()) {
    case Format::kRGBA:
      RETURN_IF_ERROR(CheckSinglePlane(buffer));
      RETURN_IF_ERROR(RequireSameFormat(buffer, *output_buffer));
      // ARGBRotate moves whole 4-byte pixels, so kRGBA needs no byte reordering.
      return Checked(
          libyuv::ARGBRotate(buffer.plane(0).buffer,
                             buffer.plane(0).stride.row_stride_bytes, dst.data,
                             dst.stride, d.width, d.height, mode),
          "ARGBRotate");
    case Format::kRGB:
      return RotateRgb(buffer, angle_deg, output_buffer);
    case Format::kNV12:
    case Format::kNV21:
      return RotateNv(buffer, angle_deg, output_buffer);
    case Format::kYV12:
    case Format::kYV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                       FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output_buffer));
      // All three planes rotate together. The size passed is the input's, and the output's strides
      // take the rotated layout.
      return Checked(
          libyuv::I420Rotate(in.y_buffer, in.y_row_stride, in.u_buffer,
                             in.uv_row_stride, in.v_buffer, in.uv_row_stride,
                             Mutable(out.y_buffer), out.y_row_stride,
                             Mutable(out.u_buffer), out.uv_row_stride,
                             Mutable(out.v_buffer), out.uv_row_stride, d.width,
                             d.height, mode),
          "I420Rotate");
    }
    case Format::kGRAY:
      RETURN_IF_ERROR(CheckSinglePlane(buffer));
      // Gray rotates its one plane directly.
      return Checked(
          libyuv::RotatePlane(buffer.plane(0).buffer,
                              buffer.plane(0).stride.row_stride_bytes, dst.data,
                              dst.stride, d.width, d.height, mode),
          "RotatePlane");
    default:
      return UnsupportedFormat(buffer.format());
  }
}

absl::Status LibyuvFrameBufferUtils::FlipHorizontally(
    const FrameBuffer& buffer, FrameBuffer* output_buffer) {
  // Horizontal mirror into an output prepared by the caller.
  RETURN_IF_ERROR(ValidateFlip(buffer, *output_buffer));
  const OutputPlane dst(output_buffer);
  const FrameBuffer::Dimension d = buffer.dimension();
  const FrameBuffer::Dimension od = output_buffer->dimension();
  switch (buffer.format()) {
    case Format::kRGBA:
      RETURN_IF_ERROR(CheckSinglePlane(buffer));
      RETURN_IF_ERROR(RequireSameFormat(buffer, *output_buffer));
      // The size passed comes from the output here and from the input in the kRGB case.
      // ValidateFlip checks the inputs of both buffers first.
      return Checked(
          libyuv::ARGBMirror(buffer.plane(0).buffer,
                             buffer.plane(0).stride.row_stride_bytes, dst.data,
                             dst.stride, od.width, od.height),
          "ARGBMirror");
    case Format::kRGB:
      RETURN_IF_ERROR(CheckSinglePlane(buffer));
      RETURN_IF_ERROR(RequireSameFormat(buffer, *output_buffer));
      return Checked(
          libyuv::RGB24Mirror(buffer.plane(0).buffer,
                              buffer.plane(0).stride.row_stride_bytes, dst.data,
                              dst.stride, d.width, d.height),
          "RGB24Mirror");
    case Format::kNV12:
    case Format::kNV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                       FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output_buffer));
      ASSIGN_OR_RETURN(const uint8_t* in_uv, GetUvRawBuffer(buffer));
      ASSIGN_OR_RETURN(const uint8_t* out_uv, GetUvRawBuffer(*output_buffer));
      // NV12Mirror reverses chroma in 2-byte pairs, so kNV21 pairs also keep their V,U order.
      return Checked(libyuv::NV12Mirror(in.y_buffer, in.y_row_stride, in_uv,
                                        in.uv_row_stride, Mutable(out.y_buffer),
                                        out.y_row_stride, Mutable(out_uv),
                                        out.uv_row_stride, d.width, d.height),
                     "NV12Mirror");
    }
    case Format::kYV12:
    case Format::kYV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                       FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output_buffer));
      // Mirrors Y, U and V, each at its own plane size.
      return Checked(
          libyuv::I420Mirror(
              in.y_buffer, in.y_row_stride, in.u_buffer, in.uv_row_stride,
              in.v_buffer, in.uv_row_stride, Mutable(out.y_buffer),
              out.y_row_stride, Mutable(out.u_buffer), out.uv_row_stride,
              Mutable(out.v_buffer), out.uv_row_stride, d.width, d.height),
          "I420Mirror");
    }
    case Format::kGRAY:
      RETURN_IF_ERROR(CheckSinglePlane(buffer));
      // MirrorPlane returns nothing, so success is reported unconditionally.
      libyuv::MirrorPlane(buffer.plane(0).buffer,
                          buffer.plane(0).stride.row_stride_bytes, dst.data,
                          dst.stride, od.width, od.height);
      return absl::OkStatus();
    default:
      return UnsupportedFormat(buffer.format());
  }
}

absl::Status LibyuvFrameBufferUtils::FlipVertically(
    const FrameBuffer& buffer, FrameBuffer* output_buffer) {
  // Vertical flip. Every path passes a negative height, which makes libyuv read the input rows
  // bottom-first.
  RETURN_IF_ERROR(ValidateFlip(buffer, *output_buffer));
  const OutputPlane dst(output_buffer);
  const FrameBuffer::Dimension d = buffer.dimension();
  const FrameBuffer::Dimension od = output_buffer->dimension();
  switch (buffer.format()) {
    case Format::kRGBA:
    case Format::kRGB:
    case Format::kGRAY: {
      RETURN_IF_ERROR(CheckSinglePlane(buffer));
      RETURN_IF_ERROR(RequireSameFormat(buffer, *output_buffer));
      // Each row copies p*od.width bytes, for example 300 bytes for a 100-pixel kRGB row.
      ASSIGN_OR_RETURN(int p, GetPixelStrides(buffer.format()));
      // A negative height makes libyuv read the rows bottom first.
      libyuv::CopyPlane(buffer.plane(0).buffer,
                        buffer.plane(0).stride.row_stride_bytes, dst.data,
                        dst.stride, p * od.width, -od.height);
      return absl::OkStatus();
    }
    case Format::kNV12:
    case Format::kNV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                       FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output_buffer));
      // Luma rows are copied bottom-first.
      libyuv::CopyPlane(in.y_buffer, in.y_row_stride, Mutable(out.y_buffer),
                        out.y_row_stride, d.width, -od.height);
      ASSIGN_OR_RETURN(FrameBuffer::Dimension uv,
                       GetUvPlaneDimension(d, buffer.format()));
      ASSIGN_OR_RETURN(const uint8_t* in_uv, GetUvRawBuffer(buffer));
      ASSIGN_OR_RETURN(const uint8_t* out_uv, GetUvRawBuffer(*output_buffer));
      // Each chroma row spans 2*uv.width bytes, because every pair holds two bytes.
      libyuv::CopyPlane(in_uv, in.uv_row_stride, Mutable(out_uv),
                        out.uv_row_stride, 2 * uv.width, -uv.height);
      return absl::OkStatus();
    }
    case Format::kYV12:
    case Format::kYV21: {
      ASSIGN_OR_RETURN(FrameBuffer::YuvData in,
                       FrameBuffer::GetYuvDataFromFrameBuffer(buffer));
      ASSIGN_OR_RETURN(FrameBuffer::YuvData out,
                       FrameBuffer::GetYuvDataFromFrameBuffer(*output_buffer));
      // I420Copy with -d.height flips all three planes in one call.
      return Checked(libyuv::I420Copy(in.y_buffer, in.y_row_stride, in.u_buffer,
                                      in.uv_row_stride, in.v_buffer,
                                      in.uv_row_stride, Mutable(out.y_buffer),
                                      out.y_row_stride, Mutable(out.u_buffer),
                                      out.uv_row_stride, Mutable(out.v_buffer),
                                      out.uv_row_stride, d.width, -d.height),
                     "I420Copy");
    }
    default:
      return UnsupportedFormat(buffer.format());
  }
}

absl::Status LibyuvFrameBufferUtils::Convert(const FrameBuffer& buffer,
                                             FrameBuffer* output_buffer) {
  // Checks that this pair of formats can be converted before looking at the buffers' memory.
  RETURN_IF_ERROR(
      ValidateConvertFormats(buffer.format(), output_buffer->format()));
  // Every routine below walks the input's size over the output's memory.
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(buffer));
  RETURN_IF_ERROR(ValidateBufferPlaneMetadata(*output_buffer));
  RETURN_IF_ERROR(ValidateBufferFormats(buffer, *output_buffer));
  // Equal dimensions are required before any routine below runs.
  if (buffer.dimension() != output_buffer->dimension()) {
    return absl::InvalidArgumentError(
        "Input and output buffers must have the same dimensions.");
  }
  // Dispatches on the input's format. Each ConvertFrom routine then switches on the output's
  // format.
  switch (buffer.format()) {
    case Format::kNV12:
    case Format::kNV21:
      return ConvertFromNv(buffer, output_buffer);
    case Format::kYV12:
    case Format::kYV21:
      return ConvertFromYv(buffer, output_buffer);
    case Format::kRGBA:
      return ConvertFromRgba(buffer, output_buffer);
    case Format::kRGB:
      return ConvertFromRgb(buffer, output_buffer);
    default:
      return UnsupportedFormat(buffer.format());
  }
}

}  // namespace tflite::task::vision
