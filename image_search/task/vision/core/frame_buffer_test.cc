/*
 * Checks how FrameBuffer::GetYuvDataFromFrameBuffer turns one-, two- and three-plane YUV420
 * buffers into luma and chroma pointers and strides, and which layouts it refuses. Each
 * table-driven test builds a FrameBuffer over local memory and calls the function. It then
 * compares either pointer offsets and strides, or the status code and a message substring, with
 * the expected values.
 */
#include "image_search/task/vision/core/frame_buffer.h"

#include <cstdint>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite::task::vision {
namespace {

using Format = FrameBuffer::Format;
using ::testing::HasSubstr;

// Wraps one contiguous plane with the given row stride and a pixel stride of 1, in top-left
// orientation. Every chroma position must therefore be derived from the luma plane alone.
FrameBuffer OnePlane(Format format, int width, int height, int row_stride,
                     const uint8_t* data) {
  return FrameBuffer({{data, {row_stride, 1}}}, {width, height}, format,
                     FrameBuffer::Orientation::kTopLeft);
}

TEST(YuvDataTest, OnePlaneLayouts) {
  std::vector<uint8_t> memory(256);
  const uint8_t* b = memory.data();
  struct Case {
    Format format;
    int width, height, stride;
    ptrdiff_t u_offset, v_offset;
    int uv_row_stride, uv_pixel_stride;
  };
  // Expected values, traced for NV12 5x4 with stride 5: luma takes 5*4 = 20 bytes, so U is at 20
  // and V right after at 21, and the chroma row stride is the stride rounded up to even (5 gives
  // 6, 8 stays 8). For YV12 5x3, V follows the 15 luma bytes and U follows 2 chroma rows of 3
  // bytes, at 21; YV21 swaps the two.
  for (const Case& c : std::vector<Case>{
           // Packed odd width: chroma rows hold whole pairs.
           {Format::kNV12, 5, 4, 5, 20, 21, 6, 2},
           {Format::kNV12, 5, 4, 8, 32, 33, 8, 2},
           {Format::kNV21, 4, 4, 4, 17, 16, 4, 2},
           // Planar: second chroma plane after ((h+1)/2)*((s+1)/2) bytes.
           {Format::kYV12, 5, 3, 5, 15 + 2 * 3, 15, 3, 1},
           {Format::kYV21, 5, 3, 5, 15, 15 + 2 * 3, 3, 1},
       }) {
    // Labels any failure with the format's enum number, since all cases share the same assertions.
    SCOPED_TRACE(static_cast<int>(c.format));
    auto yuv = FrameBuffer::GetYuvDataFromFrameBuffer(
        OnePlane(c.format, c.width, c.height, c.stride, b));
    // Ends the test on failure, because the checks below dereference the result.
    ASSERT_TRUE(yuv.ok()) << yuv.status();
    EXPECT_EQ(yuv->y_buffer, b);
    EXPECT_EQ(yuv->y_row_stride, c.stride);
    // Offsets rather than raw pointers, so the table does not depend on where the buffer lies.
    EXPECT_EQ(yuv->u_buffer - b, c.u_offset);
    EXPECT_EQ(yuv->v_buffer - b, c.v_offset);
    EXPECT_EQ(yuv->uv_row_stride, c.uv_row_stride);
    EXPECT_EQ(yuv->uv_pixel_stride, c.uv_pixel_stride);
  }
}

// Interleaved NV21 starts its chroma plane with V, so U is one byte later and both step by a pixel
// stride of 2.
TEST(YuvDataTest, TwoAndThreePlaneLayouts) {
  uint8_t y[16], uv[8], u[4], v[4];
  FrameBuffer nv21({{y, {4, 1}}, {uv, {4, 2}}}, {4, 4}, Format::kNV21,
                   FrameBuffer::Orientation::kTopLeft);
  auto yuv = FrameBuffer::GetYuvDataFromFrameBuffer(nv21);
  ASSERT_TRUE(yuv.ok());
  EXPECT_EQ(yuv->v_buffer, uv);
  EXPECT_EQ(yuv->u_buffer, uv + 1);
  EXPECT_EQ(yuv->uv_pixel_stride, 2);

  // kYV12 lists V before U.
  FrameBuffer yv12({{y, {4, 1}}, {v, {2, 1}}, {u, {2, 1}}}, {4, 4},
                   Format::kYV12, FrameBuffer::Orientation::kTopLeft);
  // kYV12 lists its planes as Y, V, U, so U must come from the third plane and V from the second.
  yuv = FrameBuffer::GetYuvDataFromFrameBuffer(yv12);
  ASSERT_TRUE(yuv.ok());
  EXPECT_EQ(yuv->u_buffer, u);
  EXPECT_EQ(yuv->v_buffer, v);
  EXPECT_EQ(yuv->uv_row_stride, 2);
}

// Each case pairs an unusable layout with the expected code and message substring. The layouts are
// a non-YUV format, three planes whose chroma row strides differ (2 and 3), a three-plane format
// given two planes, and no planes at all.
TEST(YuvDataTest, RejectsUnsupportedLayouts) {
  uint8_t p[64];
  struct Case {
    std::vector<FrameBuffer::Plane> planes;
    Format format;
    absl::StatusCode code;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{{p, {4, 1}}}, Format::kRGB, absl::StatusCode::kInvalidArgument,
            "not part of YUV420 family"},
           {{{p, {4, 1}}, {p, {2, 1}}, {p, {3, 1}}}, Format::kYV12,
            absl::StatusCode::kInternal, "Unsupported YUV planar format."},
           {{{p, {4, 1}}, {p, {2, 1}}}, Format::kYV21,
            absl::StatusCode::kInvalidArgument,
            "Unsupported YUV planar format."},
           {{}, Format::kNV12, absl::StatusCode::kInvalidArgument,
            "must be consisted by 1, 2, or 3 planes"},
       }) {
    FrameBuffer buffer(c.planes, {4, 4}, c.format,
                       FrameBuffer::Orientation::kTopLeft);
    auto yuv = FrameBuffer::GetYuvDataFromFrameBuffer(buffer);
    // The expected message is printed on failure, which identifies the failing case.
    EXPECT_EQ(yuv.status().code(), c.code) << c.message;
    EXPECT_THAT(yuv.status().message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace tflite::task::vision
