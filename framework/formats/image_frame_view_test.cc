/*
 * Tests WImage views over ImageFrame pixels. A mutable view must write into the frame in place
 * using the frame's row step. A zero width step must mean packed rows. Wrong formats and bad sizes
 * must stop the program.
 */
#include "framework/formats/image_frame_view.h"

#include <cstring>

#include "gtest/gtest.h"

namespace orvanta {
namespace {

using kavemi::ImageFormat;

TEST(ImageFrameViewTest, ViewsWriteTheFrameInPlaceWithItsStride) {
  ImageFrame frame(ImageFormat::SRGB, 5, 2);
  auto view =
      kavemi::formats::MutableWImageView<WImageViewC<uint8_t, 3>>(&frame);
  // Five SRGB pixels are 15 bytes, and the frame's default alignment pads the row to 16.
  EXPECT_EQ(view.WidthStep(), 16);
  EXPECT_EQ(view.Width(), 5);
  EXPECT_EQ(view.Channels(), 3);
  // Byte 14 of row 1 is at 16 + 14 in the frame because the view uses the padded step.
  view.Row(1)[14] = 77;
  EXPECT_EQ(frame.PixelData()[16 + 14], 77);

  ImageFrame bgra(ImageFormat::SBGRA, 1, 1);
  memcpy(bgra.MutablePixelData(), "\x01\x02\x03\x04", 4);
  auto view4 =
      kavemi::formats::MutableWImageView<WImageViewC<uint8_t, 4>>(&bgra);
  EXPECT_EQ(view4.ImageData()[0], 1);
  EXPECT_EQ(view4.ImageData()[3], 4);
}

TEST(ImageFrameViewTest, ZeroWidthStepMeansPackedRows) {
  uint8_t pixels[24];
  WImageViewC<uint8_t, 3> view(pixels, 4, 2, 0);
  // With step 0 the view packs rows: 4 pixels * 3 channels = 12.
  EXPECT_EQ(view.WidthStep(), 12);
  WImageViewC<uint8_t, 3> copy = view;
  EXPECT_EQ(copy.ImageData(), pixels);
}

TEST(ImageFrameViewDeathTest, RejectsOtherFormatsAndBadSizes) {
  ImageFrame gray16(ImageFormat::GRAY16, 2, 2);
  using GrayView = WImageViewC<uint8_t, 1>;
  EXPECT_DEATH(kavemi::formats::MutableWImageView<GrayView>(&gray16),
               "Invalid format.");
  uint8_t pixel = 0;
  EXPECT_DEATH((WImageViewC<uint8_t, 1>(&pixel, -1, 1, 0)), "Negative size");
  // 2^28 pixels of 4 floats come to 2^32 bytes per row, beyond the int range.
  EXPECT_DEATH((WImageViewC<float, 4>(nullptr, 1 << 28, 1, 0)),
               "Dimension are too large");
}

}  // namespace
}  // namespace orvanta
