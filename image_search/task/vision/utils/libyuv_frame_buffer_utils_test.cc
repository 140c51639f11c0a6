/*
 * Checks LibyuvFrameBufferUtils against small hand-computed images. Each test wraps packed byte
 * vectors in LibyuvImage, runs one operation into a preallocated output, and compares the output
 * bytes exactly, or within one per byte after bilinear scaling. The cases pin down the byte layout
 * of gray, RGB, RGBA and the biplanar and planar YUV formats, including where chroma lands. They
 * also check the error messages for mismatched formats, sizes and strides.
 */
#include "image_search/task/vision/utils/libyuv_frame_buffer_utils.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"

namespace tflite::task::vision {
namespace {

using Format = FrameBuffer::Format;
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A tightly packed image owning its bytes.
struct LibyuvImage {
  LibyuvImage(FrameBuffer::Dimension dim, Format format, Bytes pixels = {})
      : bytes(std::move(pixels)) {
    // Pads a short pixel list with zeros and cuts a long one, so the default empty list yields an
    // all-zero image of exactly the format's byte size.
    bytes.resize(GetFrameBufferByteSize(dim, format), 0);
    // The FrameBuffer points into the storage of bytes without owning it, so bytes must not grow
    // or shrink after this line or the buffer would point at freed memory.
    buffer = *CreateFromRawBuffer(bytes.data(), dim, format);
  }
  Bytes bytes;
  std::unique_ptr<FrameBuffer> buffer;
};

// libyuv's bilinear filter may round a flat area down by one.
MATCHER_P(BytesNear, expected, "") {
  if (arg.size() != expected.size()) return false;
  for (size_t i = 0; i < arg.size(); ++i) {
    // Each byte may differ by at most 1, so 49 matches an expected 50 but 48 does not.
    if (std::abs(int{arg[i]} - int{expected[i]}) > 1) return false;
  }
  return true;
}

TEST(LibyuvCropTest, ExactSizeCopiesBytes) {
  LibyuvImage gray({4, 3}, Format::kGRAY,
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  LibyuvImage out({2, 2}, Format::kGRAY);
  LibyuvFrameBufferUtils utils;
  // Inclusive corners (1,1)-(2,2) on a 4-wide image take columns 1-2 of rows 1 and 2, which are
  // bytes 5,6 and 9,10.
  ASSERT_TRUE(utils.Crop(*gray.buffer, 1, 1, 2, 2, out.buffer.get()).ok());
  EXPECT_THAT(out.bytes, ElementsAreArray({5, 6, 9, 10}));

  LibyuvImage rgb({3, 1}, Format::kRGB, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  LibyuvImage rgb_out({2, 1}, Format::kRGB);
  // x from 1 to 2 on the single row picks the second and third 3-byte pixels, bytes 4 to 9.
  ASSERT_TRUE(utils.Crop(*rgb.buffer, 1, 0, 2, 0, rgb_out.buffer.get()).ok());
  EXPECT_THAT(rgb_out.bytes, ElementsAreArray({4, 5, 6, 7, 8, 9}));
}

TEST(LibyuvCropTest, LargerRectangleIsScaled) {
  Bytes pixels(6 * 6 * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = 10, pixels[i + 1] = 20, pixels[i + 2] = 30;
  }
  LibyuvImage rgb({6, 6}, Format::kRGB, pixels);
  LibyuvImage out({2, 2}, Format::kRGB);
  LibyuvFrameBufferUtils utils;
  // A 3x3 area going into a 2x2 output forces scaling; the flat color lets the result be checked
  // within rounding.
  ASSERT_TRUE(utils.Crop(*rgb.buffer, 1, 1, 3, 3, out.buffer.get()).ok());
  EXPECT_THAT(out.bytes, BytesNear(Bytes{10, 20, 30, 10, 20, 30, 10, 20, 30,
                                          10, 20, 30}));
}

TEST(LibyuvCropTest, Nv12OddOriginTakesChromaOfEvenPositionBefore) {
  // 4x4 NV12: luma 0..15, chroma pairs (100,101) (102,103) / (104,105)
  // (106,107).
  Bytes pixels;
  for (int i = 0; i < 16; ++i) pixels.push_back(i);
  for (int i = 100; i < 108; ++i) pixels.push_back(i);
  LibyuvImage nv12({4, 4}, Format::kNV12, pixels);
  LibyuvImage out({2, 2}, Format::kNV12);
  LibyuvFrameBufferUtils utils;
  // Luma keeps the exact 2x2 window, while the odd origin (1,1) maps to chroma cell (0,0), so the
  // one output pair is (100,101).
  ASSERT_TRUE(utils.Crop(*nv12.buffer, 1, 1, 2, 2, out.buffer.get()).ok());
  EXPECT_THAT(out.bytes, ElementsAreArray({5, 6, 9, 10, 100, 101}));
}

TEST(LibyuvRotateTest, QuarterTurnsAreCounterClockwise) {
  LibyuvFrameBufferUtils utils;
  LibyuvImage gray({2, 1}, Format::kGRAY, {'a', 'b'});
  LibyuvImage column({1, 2}, Format::kGRAY);
  // Counter-clockwise 90: the right pixel 'b' moves to the top of the column.
  ASSERT_TRUE(utils.Rotate(*gray.buffer, 90, column.buffer.get()).ok());
  EXPECT_THAT(column.bytes, ElementsAreArray({'b', 'a'}));

  LibyuvImage rgb({2, 1}, Format::kRGB, {1, 2, 3, 4, 5, 6});
  LibyuvImage rgb_column({1, 2}, Format::kRGB);
  // 270 is a clockwise quarter turn, so the left pixel comes first and the bytes come out
  // unchanged.
  ASSERT_TRUE(utils.Rotate(*rgb.buffer, 270, rgb_column.buffer.get()).ok());
  EXPECT_THAT(rgb_column.bytes, ElementsAreArray({1, 2, 3, 4, 5, 6}));

  LibyuvImage rgba({2, 1}, Format::kRGBA, {1, 2, 3, 4, 5, 6, 7, 8});
  LibyuvImage rgba_out({2, 1}, Format::kRGBA);
  // Half a turn on a single row swaps the two 4-byte pixels whole, keeping the channel order
  // inside each.
  ASSERT_TRUE(utils.Rotate(*rgba.buffer, 180, rgba_out.buffer.get()).ok());
  EXPECT_THAT(rgba_out.bytes, ElementsAreArray({5, 6, 7, 8, 1, 2, 3, 4}));
}

TEST(LibyuvRotateTest, Nv21KeepsChromaPairOrder) {
  // 2x4 NV21 rotated 90 into 4x2: one chroma pair per 2x2 block.
  Bytes pixels = {0, 1, 2, 3, 4, 5, 6, 7, 'v', 'u', 'V', 'U'};
  // Width 2, height 4: four luma rows of two bytes, and two chroma rows of one (V,U) pair each.
  LibyuvImage nv21({2, 4}, Format::kNV21, pixels);
  LibyuvImage out({4, 2}, Format::kNV21);
  LibyuvFrameBufferUtils utils;
  ASSERT_TRUE(utils.Rotate(*nv21.buffer, 90, out.buffer.get()).ok());
  // Counter-clockwise: the right column becomes the top row.
  EXPECT_THAT(out.bytes,
              ElementsAreArray<int>({1, 3, 5, 7, 0, 2, 4, 6, 'v', 'u', 'V', 'U'}));
}

TEST(LibyuvFlipTest, MirrorsGrayRgbAndNv12) {
  LibyuvFrameBufferUtils utils;
  LibyuvImage gray({3, 2}, Format::kGRAY, {1, 2, 3, 4, 5, 6});
  LibyuvImage out({3, 2}, Format::kGRAY);
  // Horizontal flip reverses each row: 1,2,3 becomes 3,2,1.
  ASSERT_TRUE(utils.FlipHorizontally(*gray.buffer, out.buffer.get()).ok());
  EXPECT_THAT(out.bytes, ElementsAreArray({3, 2, 1, 6, 5, 4}));
  // The same output is reused; the vertical flip overwrites every byte, swapping the two rows.
  ASSERT_TRUE(utils.FlipVertically(*gray.buffer, out.buffer.get()).ok());
  EXPECT_THAT(out.bytes, ElementsAreArray({4, 5, 6, 1, 2, 3}));

  LibyuvImage rgb({2, 1}, Format::kRGB, {1, 2, 3, 4, 5, 6});
  LibyuvImage rgb_out({2, 1}, Format::kRGB);
  ASSERT_TRUE(utils.FlipHorizontally(*rgb.buffer, rgb_out.buffer.get()).ok());
  // Pixels move whole, so the channel order inside each 3-byte pixel survives.
  EXPECT_THAT(rgb_out.bytes, ElementsAreArray({4, 5, 6, 1, 2, 3}));

  LibyuvImage nv12({4, 2}, Format::kNV12,
                   {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13});
  LibyuvImage nv_out({4, 2}, Format::kNV12);
  // Luma rows reverse, while the chroma pairs (10,11) and (12,13) swap places as units, keeping
  // their inner order.
  ASSERT_TRUE(utils.FlipHorizontally(*nv12.buffer, nv_out.buffer.get()).ok());
  EXPECT_THAT(nv_out.bytes,
              ElementsAreArray({3, 2, 1, 0, 7, 6, 5, 4, 12, 13, 10, 11}));

  LibyuvImage yv12({4, 2}, Format::kYV12);
  // A planar YV12 output for an NV12 input is refused with this exact message.
  EXPECT_EQ(utils.FlipHorizontally(*nv12.buffer, yv12.buffer.get()).message(),
            "Only support getting biplanar UV buffer from NV12/NV21 frame "
            "buffer.");
}

TEST(LibyuvConvertTest, GoldenConversions) {
  LibyuvFrameBufferUtils utils;
  LibyuvImage rgba({2, 1}, Format::kRGBA, {1, 2, 3, 4, 5, 6, 7, 8});
  LibyuvImage rgb({2, 1}, Format::kRGB);
  ASSERT_TRUE(utils.Convert(*rgba.buffer, rgb.buffer.get()).ok());
  // Dropping alpha removes bytes 4 and 8, leaving 1,2,3,5,6,7.
  EXPECT_THAT(rgb.bytes, ElementsAreArray({1, 2, 3, 5, 6, 7}));

  LibyuvImage back({2, 1}, Format::kRGBA);
  ASSERT_TRUE(utils.Convert(*rgb.buffer, back.buffer.get()).ok());
  // Going back to RGBA fills alpha with 255; the earlier 4 and 8 are not restored.
  EXPECT_THAT(back.bytes, ElementsAreArray({1, 2, 3, 255, 5, 6, 7, 255}));

  LibyuvImage nv12({4, 2}, Format::kNV12,
                   {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13});
  LibyuvImage nv21({4, 2}, Format::kNV21);
  ASSERT_TRUE(utils.Convert(*nv12.buffer, nv21.buffer.get()).ok());
  // Luma is copied and each chroma pair is reversed: (10,11) becomes (11,10).
  EXPECT_THAT(nv21.bytes,
              ElementsAreArray({0, 1, 2, 3, 4, 5, 6, 7, 11, 10, 13, 12}));

  LibyuvImage yv21({4, 2}, Format::kYV21);
  ASSERT_TRUE(utils.Convert(*nv12.buffer, yv21.buffer.get()).ok());
  // The planes after luma hold the first byte of each NV12 pair (10,12) and then the second
  // (11,13).
  EXPECT_THAT(yv21.bytes,
              ElementsAreArray({0, 1, 2, 3, 4, 5, 6, 7, 10, 12, 11, 13}));
  LibyuvImage yv12({4, 2}, Format::kYV12);
  ASSERT_TRUE(utils.Convert(*yv21.buffer, yv12.buffer.get()).ok());
  // YV12 stores those two chroma planes in the opposite order: 11,13 then 10,12.
  EXPECT_THAT(yv12.bytes,
              ElementsAreArray({0, 1, 2, 3, 4, 5, 6, 7, 11, 13, 10, 12}));

  LibyuvImage gray({4, 2}, Format::kGRAY);
  ASSERT_TRUE(utils.Convert(*nv12.buffer, gray.buffer.get()).ok());
  // Gray takes only the luma plane, the first eight bytes.
  EXPECT_THAT(gray.bytes, ElementsAreArray({0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(LibyuvConvertTest, RgbToNv21MatchesTwoStepPath) {
  Bytes pixels(4 * 4 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (i * 37) % 251;
  LibyuvImage rgb({4, 4}, Format::kRGB, pixels);
  LibyuvFrameBufferUtils utils;
  LibyuvImage direct({4, 4}, Format::kNV21);
  ASSERT_TRUE(utils.Convert(*rgb.buffer, direct.buffer.get()).ok());
  LibyuvImage planar({4, 4}, Format::kYV21);
  LibyuvImage two_step({4, 4}, Format::kNV21);
  ASSERT_TRUE(utils.Convert(*rgb.buffer, planar.buffer.get()).ok());
  ASSERT_TRUE(utils.Convert(*planar.buffer, two_step.buffer.get()).ok());
  // The direct RGB to NV21 route must match, byte for byte, the route through planar YV21.
  EXPECT_EQ(direct.bytes, two_step.bytes);

  // Gray from RGBA goes through a 4-byte temporary; equal channels give
  // the same luma.
  LibyuvImage rgba({2, 1}, Format::kRGBA, {90, 90, 90, 255, 200, 200, 200, 0});
  LibyuvImage gray({2, 1}, Format::kGRAY);
  ASSERT_TRUE(utils.Convert(*rgba.buffer, gray.buffer.get()).ok());
  // Alpha is ignored: the second pixel's alpha of 0 still yields luma 200.
  EXPECT_THAT(gray.bytes, ElementsAreArray({90, 200}));
}

TEST(LibyuvResizeTest, ScalesEveryFormatFamily) {
  LibyuvFrameBufferUtils utils;
  LibyuvImage gray({2, 2}, Format::kGRAY, {1, 2, 3, 4});
  LibyuvImage big({4, 4}, Format::kGRAY);
  ASSERT_TRUE(utils.ResizeNearestNeighbor(*gray.buffer, big.buffer.get()).ok());
  // Nearest-neighbour doubling copies each source pixel into a 2x2 block.
  EXPECT_THAT(big.bytes, ElementsAreArray({1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4,
                                           3, 3, 4, 4}));

  // A kRGBA input into a kRGB output of another size: 3 bytes per pixel are
  // written, never 4.
  Bytes rgba_pixels;
  for (int i = 0; i < 16; ++i) rgba_pixels.insert(rgba_pixels.end(), {7, 8, 9, 1});
  LibyuvImage rgba({4, 4}, Format::kRGBA, rgba_pixels);
  LibyuvImage rgb({2, 3}, Format::kRGB);
  // 4x4 scaled to 2x3 gives 6 output pixels times 3 bytes, 18 bytes, each pixel near 7,8,9 with
  // the alpha byte 1 dropped.
  ASSERT_TRUE(utils.Resize(*rgba.buffer, rgb.buffer.get()).ok());
  EXPECT_THAT(rgb.bytes, BytesNear(Bytes{7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9,
                                         7, 8, 9, 7, 8, 9}));

  LibyuvImage nv12({4, 4}, Format::kNV12, Bytes(24, 50));
  LibyuvImage nv_small({2, 2}, Format::kNV12);
  ASSERT_TRUE(utils.Resize(*nv12.buffer, nv_small.buffer.get()).ok());
  // A 4x4 NV12 frame is 16 luma plus 8 chroma bytes; the 2x2 output is 4 plus 2, all near 50.
  EXPECT_THAT(nv_small.bytes, BytesNear(Bytes(6, 50)));
}

TEST(LibyuvFrameBufferUtilsTest, RefusesOutputsTooSmallForTheWrite) {
  LibyuvFrameBufferUtils utils;
  LibyuvImage rgba({2, 2}, Format::kRGBA);
  LibyuvImage rgb({2, 2}, Format::kRGB);
  LibyuvImage rgb_small({1, 2}, Format::kRGB);
  LibyuvImage nv21({2, 2}, Format::kNV21);
  LibyuvImage yv12({2, 2}, Format::kYV12);
  // Same-size crop and flip would copy 4 bytes per pixel into a 3-byte image.
  EXPECT_THAT(utils.Crop(*rgba.buffer, 0, 0, 1, 1, rgb.buffer.get()).message(),
              HasSubstr("formats must match"));
  EXPECT_THAT(utils.FlipVertically(*rgba.buffer, rgb.buffer.get()).message(),
              HasSubstr("formats must match"));
  // Conversions walk the input's size over the output.
  EXPECT_EQ(utils.Convert(*rgba.buffer, rgb_small.buffer.get()).message(),
            "Input and output buffers must have the same dimensions.");
  // Interleaved chroma never goes into a planar output.
  EXPECT_FALSE(utils.Rotate(*nv21.buffer, 180, yv12.buffer.get()).ok());
  // A frame whose rows are shorter than its width is refused before reading.
  FrameBuffer short_rows({{rgb.bytes.data(), {5, 3}}}, {2, 2}, Format::kRGB,
                         FrameBuffer::Orientation::kTopLeft);
  // A row stride of 5 bytes is below the 6 bytes that two 3-byte pixels need.
  EXPECT_EQ(utils.Resize(short_rows, rgb.buffer.get()).message(),
            "Invalid stride information.");
}

}  // namespace
}  // namespace tflite::task::vision
