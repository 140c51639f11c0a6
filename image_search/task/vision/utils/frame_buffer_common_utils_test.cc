/*
 * Tests the helpers from the common utils header: packed byte sizes, pixel strides and chroma
 * sizes, the chroma pointer of biplanar buffers, the validation checks and the raw-buffer
 * factories. Most tests are table-driven: each case holds its inputs and the expected result, and
 * SCOPED_TRACE labels a failure with the case's format or name. Buffers are built over local or
 * static byte arrays and point into that memory, so the arrays must outlive the buffers that use
 * them.
 */
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite::task::vision {
namespace {

using Format = FrameBuffer::Format;
using ::testing::HasSubstr;

// Formats are stored as plain ints so that an unknown value such as 9 can be cast into the enum.
// Format 0 costs 4 bytes a pixel (2*3*4 = 24), format 1 costs 3 (18) and format 6 costs 1 (6). The
// saturation case is 100000*100000*4 = 4e10 bytes, far above INT32_MAX, so the result is the cap
// rather than a wrapped or negative value.
TEST(FrameBufferByteSizeTest, SizesOfPackedBuffers) {
  struct Case {
    FrameBuffer::Dimension dim;
    int format;
    int64_t size;
  };
  for (const Case& c : std::vector<Case>{
           {{3, 3}, 2, 17},  // 9 luma bytes and two 2x2 chroma planes
           {{640, 480}, 4, 460800},
           {{4, 4}, 9, 0},  // unknown format
           {{2, 3}, 0, 24},
           {{2, 3}, 1, 18},
           {{2, 3}, 6, 6},
           {{0, 3}, 1, 0},
           {{-2, 3}, 1, 0},
           // Computed in 64 bits and saturated instead of wrapping.
           {{100000, 100000}, 0, kMaxFrameBufferByteSize},
       }) {
    // Labels a failure only with the format, so cases that share format 1 are told apart by their
    // expected size.
    SCOPED_TRACE(c.format);
    EXPECT_EQ(GetFrameBufferByteSize(c.dim, static_cast<Format>(c.format)),
              c.size);
    // Both entry points are held to the same table, since one is documented as identical to the
    // other.
    EXPECT_EQ(GetBufferByteSize(c.dim, static_cast<Format>(c.format)),
              c.size);
  }
}

// A YUV format has no single pixel stride, so NV12 is refused and its numeric value 2 appears in
// the message.
TEST(FrameBufferCommonUtilsTest, PixelStridesAndUvDimensions) {
  EXPECT_EQ(*GetPixelStrides(Format::kRGBA), 4);
  EXPECT_EQ(*GetPixelStrides(Format::kRGB), 3);
  EXPECT_EQ(*GetPixelStrides(Format::kGRAY), 1);
  EXPECT_EQ(GetPixelStrides(Format::kNV12).status().message(),
            "GetPixelStrides does not support format: 2.");

  // Chroma planes are half size, rounded up: (5+1)/2 = 3 and (3+1)/2 = 2.
  EXPECT_EQ(*GetUvPlaneDimension({5, 3}, Format::kYV12),
            (FrameBuffer::Dimension{3, 2}));
  EXPECT_EQ(GetUvPlaneDimension({0, 3}, Format::kNV12).status().message(),
            "Invalid input dimension: {0, 3}.");
  EXPECT_EQ(GetUvPlaneDimension({4, 4}, Format::kRGB).status().message(),
            "Input format is not YUV-like: 1.");
  // The arguments are ordered x0, x1, y0, y1 and the corners are inclusive, so the width is 5-2+1
  // = 4 and the height is 1-1+1 = 1.
  EXPECT_EQ(GetCropDimension(2, 5, 1, 1), (FrameBuffer::Dimension{4, 1}));
}

// A 4x4 NV21 buffer needs 16 luma bytes and 8 interleaved chroma bytes, which makes 24.
TEST(FrameBufferCommonUtilsTest, UvRawBufferIsLowerAddressOfPair) {
  std::vector<uint8_t> memory(24);
  auto nv21 = CreateFromRawBuffer(memory.data(), {4, 4}, Format::kNV21);
  ASSERT_TRUE(nv21.ok());
  // V comes first in NV21, but the result is still the first byte of the chroma plane, directly
  // after the luma.
  EXPECT_EQ(*GetUvRawBuffer(**nv21), memory.data() + 16);
  auto yv12 = CreateFromRawBuffer(memory.data(), {4, 4}, Format::kYV12);
  ASSERT_TRUE(yv12.ok());
  // YV12 keeps U and V in separate planes, so there is no interleaved plane to return.
  EXPECT_EQ(GetUvRawBuffer(**yv12).status().message(),
            "Only support getting biplanar UV buffer from NV12/NV21 frame "
            "buffer.");
}

// Builds a one-plane buffer over p. A row_stride of 0 means packed rows of w*bpp bytes. The pixel
// stride is 4 for kRGBA, 3 for kRGB and 1 for every other format.
FrameBuffer Rgb(int w, int h, const uint8_t* p, int row_stride = 0,
                Format format = Format::kRGB) {
  const int bpp = format == Format::kRGBA ? 4 : format == Format::kRGB ? 3 : 1;
  return FrameBuffer({{p, {row_stride ? row_stride : w * bpp, bpp}}}, {w, h},
                     format, FrameBuffer::Orientation::kTopLeft);
}

TEST(FrameBufferChecksTest, ChecksReportFirstFailure) {
  // Static, so the lambdas below can use it after capture and every packed case here fits in its
  // 4096 bytes.
  static uint8_t p[4096];
  const FrameBuffer rgb4x2 = Rgb(4, 2, p);
  const FrameBuffer rgb2x4 = Rgb(2, 4, p);
  const FrameBuffer rgba4x2 = Rgb(4, 2, p, 0, Format::kRGBA);
  const FrameBuffer gray4x2 = Rgb(4, 2, p, 0, Format::kGRAY);
  // The factory result is dereferenced without a status check, so this setup relies on a 4x2 NV12
  // buffer always being accepted.
  const FrameBuffer nv12 =
      **CreateFromRawBuffer(p, {4, 2}, Format::kNV12);
  const FrameBuffer yv12 =
      **CreateFromRawBuffer(p, {4, 2}, Format::kYV12);
  struct Case {
    std::string name;
    std::function<absl::Status()> check;
    const char* error;  // nullptr: passes
  };
  // A 90 degree rotation needs the output's width and height exchanged (4x2 into 2x4). 0 and 360
  // are refused. NV12 into YV12 counts as matching formats, and RGBA into RGB is accepted for
  // resize while RGB into RGBA is not. Crop corners are inclusive, so x1 must stay below the
  // width: 3 passes and 4 fails. An RGB row of 4 pixels needs 12 bytes, so a stride of 11 fails.
  // NV12 chroma rows of width 4 need 2*2 = 4 bytes, so a stride of 3 fails.
  const std::vector<Case> cases = {
      {"rotate 90 exchanged", [&] { return ValidateRotateBufferInputs(rgb4x2, rgb2x4, 90); }, nullptr},
      {"rotate 180 equal", [&] { return ValidateRotateBufferInputs(rgb4x2, rgb4x2, 180); }, nullptr},
      {"rotate 0", [&] { return ValidateRotateBufferInputs(rgb4x2, rgb4x2, 0); }, "Rotation angle must be between 0 and 360, in multiples of 90 degrees."},
      {"rotate 360", [&] { return ValidateRotateBufferInputs(rgb4x2, rgb4x2, 360); }, "Rotation angle must be between"},
      {"rotate 45", [&] { return ValidateRotateBufferInputs(rgb4x2, rgb4x2, 45); }, "Rotation angle must be between"},
      {"rotate 90 same dims", [&] { return ValidateRotateBufferInputs(rgb4x2, rgb4x2, 90); }, "Output buffer has invalid dimensions for rotation."},
      {"rotate gray to rgb", [&] { return ValidateRotateBufferInputs(gray4x2, rgb2x4, 90); }, "Input and output buffer formats must match."},
      {"rotate nv12 to yv12 compatible", [&] { return ValidateRotateBufferInputs(nv12, yv12, 180); }, nullptr},
      {"resize rgba to rgb", [&] { return ValidateResizeBufferInputs(rgba4x2, rgb2x4); }, nullptr},
      {"resize rgb to rgba", [&] { return ValidateResizeBufferInputs(rgb4x2, rgba4x2); }, "Input and output buffer formats must match."},
      {"crop x1 = width", [&] { return ValidateCropBufferInputs(rgb4x2, rgb4x2, 0, 0, 4, 1); }, "Invalid crop coordinates."},
      {"crop x1 = width - 1", [&] { return ValidateCropBufferInputs(rgb4x2, rgb4x2, 0, 0, 3, 1); }, nullptr},
      {"crop reversed", [&] { return ValidateCropBufferInputs(rgb4x2, rgb4x2, 2, 0, 1, 1); }, "Invalid crop coordinates."},
      {"crop negative", [&] { return ValidateCropBufferInputs(rgb4x2, rgb4x2, -1, 0, 1, 1); }, "Invalid crop coordinates."},
      {"flip dims", [&] { return ValidateFlipBufferInputs(rgb4x2, rgb2x4); }, "Input and output buffers must have the same dimensions."},
      {"convert same", [] { return ValidateConvertFormats(Format::kRGB, Format::kRGB); }, "Formats must be different."},
      {"convert gray", [] { return ValidateConvertFormats(Format::kGRAY, Format::kRGB); }, "Grayscale format does not convert to other formats."},
      {"convert unknown", [] { return ValidateConvertFormats(static_cast<Format>(7), Format::kRGB); }, "Unsupported buffer format: 7."},
      {"format two-plane rgb", [&] { return ValidateBufferFormat(FrameBuffer({{p, {12, 3}}, {p, {12, 3}}}, {4, 2}, Format::kRGB, FrameBuffer::Orientation::kTopLeft)); }, "Plane count must be 1 for grayscale and RGB[a] buffers."},
      {"no planes", [&] { return ValidateBufferPlaneMetadata(FrameBuffer({}, {4, 2}, Format::kRGB, FrameBuffer::Orientation::kTopLeft)); }, "There must be at least 1 plane specified."},
      {"zero stride", [&] { return ValidateBufferPlaneMetadata(FrameBuffer({{p, {0, 3}}}, {4, 2}, Format::kRGB, FrameBuffer::Orientation::kTopLeft)); }, "Invalid stride information."},
      // Geometry is checked before any pixel is touched.
      {"row shorter than width", [&] { return ValidateBufferPlaneMetadata(Rgb(4, 2, p, 11)); }, "Invalid stride information."},
      {"negative stride", [&] { return ValidateBufferPlaneMetadata(Rgb(4, 2, p, -12)); }, "Invalid stride information."},
      {"zero width", [&] { return ValidateBufferPlaneMetadata(Rgb(0, 2, p, 12)); }, "Invalid buffer dimension: {0, 2}."},
      {"huge", [&] { return ValidateBufferPlaneMetadata(Rgb(100000, 100000, p, 300000)); }, "is too large"},
      {"short chroma rows", [&] { return ValidateBufferPlaneMetadata(FrameBuffer({{p, {4, 1}}, {p, {3, 2}}}, {4, 2}, Format::kNV12, FrameBuffer::Orientation::kTopLeft)); }, "Invalid stride information."},
      {"null plane", [&] { return ValidateBufferPlaneMetadata(Rgb(4, 2, nullptr)); }, "Missing plane buffer."},
      {"packed nv12", [&] { return ValidateBufferPlaneMetadata(nv12); }, nullptr},
      {"packed yv12", [&] { return ValidateBufferPlaneMetadata(yv12); }, nullptr},
  };
  // Runs every case even after a failure, so one run reports every broken check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = c.check();
    if (c.error == nullptr) {
      // Streams the status so that an unexpected error shows its message.
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_FALSE(status.ok());
      // Matches a substring, so a case may give only the start of a long message, such as
      // "Rotation angle must be between".
      EXPECT_THAT(std::string(status.message()), HasSubstr(c.error));
    }
  }
}

// 64 bytes are enough for each 4x4 layout tested here, 16 luma bytes plus at most 8 chroma bytes.
TEST(FrameBufferFactoriesTest, RawBufferLayouts) {
  std::vector<uint8_t> memory(64);
  uint8_t* p = memory.data();
  auto yv12 = CreateFromRawBuffer(p, {4, 4}, Format::kYV12);
  ASSERT_TRUE(yv12.ok());
  auto yuv = FrameBuffer::GetYuvDataFromFrameBuffer(**yv12);
  // For YV12 the 2x2 V plane takes bytes 16 to 19 and U follows at 20. YV21 swaps the two planes.
  EXPECT_EQ(yuv->v_buffer, p + 16);  // V directly after the luma
  EXPECT_EQ(yuv->u_buffer, p + 20);
  auto yv21 = CreateFromRawBuffer(p, {4, 4}, Format::kYV21);
  yuv = FrameBuffer::GetYuvDataFromFrameBuffer(**yv21);
  EXPECT_EQ(yuv->u_buffer, p + 16);
  EXPECT_EQ(yuv->v_buffer, p + 20);
  auto nv12 = CreateFromRawBuffer(p, {4, 4}, Format::kNV12);
  // The raw factory describes an NV12 buffer with a single plane.
  EXPECT_EQ((*nv12)->plane_count(), 1);
  EXPECT_EQ(CreateFromRawBuffer(p, {4, 4}, static_cast<Format>(9))
                .status()
                .message(),
            "Unsupported buffer format: 9.");
  // The format is refused before any plane pointer or stride is used.
  EXPECT_EQ(CreateFromYuvRawBuffer(p, p, p, Format::kRGB, {4, 4}, 4, 2, 1)
                .status()
                .message(),
            "Input format is not YUV-like: 1.");

  // The default stride {0, 0} is replaced by packed rows, 5*3 = 15 bytes, with a pixel stride of
  // 3.
  auto packed = CreateFromRgbRawBuffer(p, {5, 2});
  EXPECT_EQ(packed->plane(0).stride, (FrameBuffer::Stride{15, 3}));
  // An explicit stride is kept exactly as given, instead of the packed one.
  auto padded = CreateFromRgbRawBuffer(
      p, {5, 2}, FrameBuffer::Orientation::kTopLeft, absl::Now(), {1000, 3});
  EXPECT_EQ(padded->plane(0).stride, (FrameBuffer::Stride{1000, 3}));
}

}  // namespace
}  // namespace tflite::task::vision
