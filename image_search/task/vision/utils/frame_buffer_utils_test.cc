/*
 * Tests FrameBufferUtils: orientation arithmetic, the packed plane layout, Orient, the list form
 * of Execute, and Preprocess from start to finish, including the errors it passes up. TestFrame
 * owns zero-padded pixel bytes and a buffer over them, so each test reads its result straight from
 * the bytes.
 */
#include "image_search/task/vision/utils/frame_buffer_utils.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"

namespace tflite::task::vision {
namespace {

using Format = FrameBuffer::Format;
using Orientation = FrameBuffer::Orientation;
using Flip = OrientParams::FlipDirection;
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;
using ::testing::Each;

// Owns the pixels and a packed buffer over them. Pixels shorter than the packed size, or none, are
// padded with zeros.
struct TestFrame {
  TestFrame(FrameBuffer::Dimension dim, Format format, Bytes pixels = {},
            Orientation orientation = Orientation::kTopLeft)
      : bytes(std::move(pixels)) {
    bytes.resize(GetFrameBufferByteSize(dim, format), 0);
    // The factory result is dereferenced without a check, so the formats and sizes used here must
    // always be accepted. The buffer points into bytes, which is set up first.
    buffer = *CreateFromRawBuffer(bytes.data(), dim, format, orientation);
  }
  Bytes bytes;
  std::unique_ptr<FrameBuffer> buffer;
};

TEST(OrientParamsTest, FromTopLeftAndBack) {
  struct Case {
    Orientation from, to;
    int angle;
    std::optional<Flip> flip;
  };
  // The last case runs backwards: kRightTop to kTopLeft is -1 quarter turns, which becomes 270
  // degrees.
  for (const Case& c : std::vector<Case>{
           {Orientation::kTopLeft, Orientation::kTopLeft, 0, std::nullopt},
           {Orientation::kTopLeft, Orientation::kTopRight, 0, Flip::kHorizontal},
           {Orientation::kTopLeft, Orientation::kBottomRight, 180, std::nullopt},
           {Orientation::kTopLeft, Orientation::kBottomLeft, 180, Flip::kHorizontal},
           {Orientation::kTopLeft, Orientation::kLeftTop, 90, Flip::kVertical},
           {Orientation::kTopLeft, Orientation::kRightTop, 90, std::nullopt},
           {Orientation::kTopLeft, Orientation::kRightBottom, 270, Flip::kVertical},
           {Orientation::kTopLeft, Orientation::kLeftBottom, 270, std::nullopt},
           {Orientation::kRightTop, Orientation::kTopLeft, 270, std::nullopt},
       }) {
    SCOPED_TRACE(static_cast<int>(c.to));
    const OrientParams params = GetOrientParams(c.from, c.to);
    EXPECT_EQ(params.rotation_angle_deg, c.angle);
    EXPECT_EQ(params.flip, c.flip);
  }
}

// Only pointer differences from p are compared, so no memory is read.
TEST(FrameBufferUtilsTest, GetPlanesMatchesPackedLayout) {
  FrameBufferUtils utils(FrameBufferUtils::ProcessEngine::kLibyuv);
  const uint8_t* p = nullptr;
  auto planes = utils.GetPlanes(p + 100, {5, 3}, Format::kYV12);
  ASSERT_EQ(planes.size(), 3u);
  // For 5x3 YV12 at offset 100, luma is 15 bytes, so chroma starts at 115, and the second 3x2
  // plane begins 6 bytes later.
  EXPECT_EQ(planes[1].buffer - p, 115);
  EXPECT_EQ(planes[2].buffer - p, 115 + 6);
  EXPECT_EQ(planes[2].stride, (FrameBuffer::Stride{3, 1}));
  EXPECT_EQ(utils.GetPlanes(p, {5, 3}, Format::kNV21)[1].stride,
            (FrameBuffer::Stride{6, 2}));
  EXPECT_TRUE(utils.GetPlanes(p, {5, 3}, static_cast<Format>(9)).empty());
}

// A 2x1 gray row a, b turned 90 degrees counter-clockwise is b over a. A vertical flip then gives
// a over b, which is the transposed order.
TEST(FrameBufferUtilsTest, OrientRotatesThenFlips) {
  FrameBufferUtils utils(FrameBufferUtils::ProcessEngine::kLibyuv);
  TestFrame gray({2, 1}, Format::kGRAY, {'a', 'b'});
  // Transposed: a 90 degree turn followed by a vertical flip.
  TestFrame transposed({1, 2}, Format::kGRAY, {}, Orientation::kLeftTop);
  ASSERT_TRUE(utils.Orient(*gray.buffer, transposed.buffer.get()).ok());
  EXPECT_THAT(transposed.bytes, ElementsAreArray({'a', 'b'}));
  TestFrame mirrored({2, 1}, Format::kGRAY, {}, Orientation::kTopRight);
  ASSERT_TRUE(utils.Orient(*gray.buffer, mirrored.buffer.get()).ok());
  // A horizontal flip alone reverses the row.
  EXPECT_THAT(mirrored.bytes, ElementsAreArray({'b', 'a'}));
}

TEST(FrameBufferUtilsTest, ExecuteChecksTheListResult) {
  FrameBufferUtils utils(FrameBufferUtils::ProcessEngine::kLibyuv);
  TestFrame rgb({2, 2}, Format::kRGB, Bytes(12, 9));
  TestFrame out({2, 2}, Format::kRGB, Bytes(12, 1));
  ASSERT_TRUE(utils.Execute(*rgb.buffer, std::vector<FrameBufferOperation>{},
                            out.buffer.get())
                  .ok());
  // An empty list returns OK and leaves the output's bytes at 1.
  EXPECT_THAT(out.bytes, Each(1));  // untouched
  // A single convert to RGBA cannot match an RGB output, so the metadata check refuses it before
  // any pixel is written.
  EXPECT_EQ(utils
                .Execute(*rgb.buffer,
                         std::vector<FrameBufferOperation>{
                             ConvertOperation{Format::kRGBA}},
                         out.buffer.get())
                .message(),
            "The output metadata does not match pipeline result metadata.");
}

TEST(FrameBufferUtilsTest, PreprocessChainsCropConvertAndOrient) {
  FrameBufferUtils utils(FrameBufferUtils::ProcessEngine::kLibyuv);
  // 4x2 RGBA image, the right half red, the left half blue.
  Bytes pixels;
  for (int i = 0; i < 8; ++i) {
    // Pixels 2 and 3 of each 4-pixel row are the right half.
    const bool right = i % 4 >= 2;
    pixels.insert(pixels.end(), {uint8_t(right ? 255 : 0), 0,
                                 uint8_t(right ? 0 : 255), 255});
  }
  TestFrame rgba({4, 2}, Format::kRGBA, pixels);
  optarin::BoundingBox box;
  box.set_origin_x(2);
  box.set_width(2);
  box.set_height(2);
  // Crop the red half, convert to RGB, then turn upright from 180 degrees.
  TestFrame out({2, 2}, Format::kRGB, {}, Orientation::kBottomRight);
  // The box takes the 2x2 red half. An RGBA input converts to RGB and then turns 180 degrees, and
  // a uniform red image gives the same bytes either way.
  ASSERT_TRUE(utils.Preprocess(*rgba.buffer, box, out.buffer.get()).ok());
  EXPECT_THAT(out.bytes, ElementsAreArray({255, 0, 0, 255, 0, 0, 255, 0, 0,
                                           255, 0, 0}));

  // Without any difference the input is copied.
  TestFrame same({4, 2}, Format::kRGBA);
  ASSERT_TRUE(
      utils.Preprocess(*rgba.buffer, std::nullopt, same.buffer.get()).ok());
  // No operation is needed, so Preprocess copies the input byte for byte.
  EXPECT_EQ(same.bytes, rgba.bytes);

  // kRGBA into kGRAY converts before orienting.
  TestFrame gray({2, 4}, Format::kGRAY, {}, Orientation::kRightTop);
  // The 2x4 kRightTop output has a pre-orientation size of 4x2, equal to the input, so no resize
  // step is added.
  EXPECT_TRUE(
      utils.Preprocess(*rgba.buffer, std::nullopt, gray.buffer.get()).ok());
}

TEST(FrameBufferUtilsTest, PreprocessPassesErrorsUp) {
  FrameBufferUtils utils(FrameBufferUtils::ProcessEngine::kLibyuv);
  TestFrame gray({4, 4}, Format::kGRAY);
  TestFrame rgb({4, 4}, Format::kRGB);
  // The conversion error reaches the caller with its message unchanged.
  EXPECT_EQ(utils.Preprocess(*gray.buffer, std::nullopt, rgb.buffer.get())
                .message(),
            "Grayscale format does not convert to other formats.");
  TestFrame rgb_in({4, 4}, Format::kRGB);
  optarin::BoundingBox outside;
  outside.set_origin_x(2);
  outside.set_width(4);
  outside.set_height(4);
  // With x = 2 and width 4 the inclusive far corner is 5, beyond the last column of 3.
  EXPECT_EQ(utils.Preprocess(*rgb_in.buffer, outside, rgb.buffer.get())
                .message(),
            "Invalid crop coordinates.");
  // A region whose far corner overflows 32 bits is refused, not wrapped.
  optarin::BoundingBox huge;
  // The far corner INT32_MAX + INT32_MAX - 1 does not fit in 32 bits and is refused before the
  // engine is called.
  huge.set_origin_x(INT32_MAX);
  huge.set_width(INT32_MAX);
  huge.set_height(1);
  EXPECT_EQ(
      utils.Preprocess(*rgb_in.buffer, huge, rgb.buffer.get()).message(),
      "Invalid crop coordinates.");
}

}  // namespace
}  // namespace tflite::task::vision
