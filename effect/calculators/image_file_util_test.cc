/*
 * Tests for the image loading helpers. Each LoadImage case first encodes a small 8-bit PNG into
 * the temp directory with WritePngForTest, then loads it back and compares raw bytes row by row,
 * stepping by WidthStep. PremultiplyAlpha and FlipVertical are driven directly on frames filled by
 * CopyPixelData, so they are checked apart from any decoding.
 */
#include "effect/calculators/image_file_util.h"

#include <cstdint>
#include <string>
#include <vector>

#include "effect/calculators/png_for_test.h"
#include "framework/formats/image_frame.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavemi {
namespace {

using ::orvanta::ImageFrame;

// The color type is part of the file name, so each color type gets its own temp file, and two
// calls with the same type overwrite the same file.
std::string WritePng(int width, int height, int color_type,
                     std::vector<uint8_t> rows) {
  return WritePngForTest(
      "image_file_util_test_" + std::to_string(color_type) + ".png", width,
      height, color_type, rows);
}

TEST(LoadImageTest, ReadsRgbaPremultipliedAndFlipped) {
  // Two one-pixel RGBA rows. The flip moves the opaque second row to the top. The first row, with
  // alpha 128, is premultiplied with truncation: 200*128/255 = 100.4 gives 100, 100 gives 50.2 and
  // then 50, and 50 gives 25.1 and then 25.
  const std::string path =
      WritePng(1, 2, PNG_COLOR_TYPE_RGBA, {200, 100, 50, 128, 10, 20, 30, 255});
  ImageFrame frame;
  ASSERT_TRUE(LoadImage(path, true, true, &frame, 4).ok());
  ASSERT_EQ(frame.Format(), ImageFormat::SRGBA);
  const uint8_t* p = frame.PixelData();
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4),
            (std::vector<uint8_t>{10, 20, 30, 255}));
  // Rows are reached through WidthStep, the frame's stride, and not through width times channels.
  p += frame.WidthStep();
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4),
            (std::vector<uint8_t>{100, 50, 25, 128}));
}

TEST(LoadImageTest, RefusesGreyWithAlphaAndUnreadableFiles) {
  ImageFrame frame;
  const absl::Status grey_alpha =
      LoadImage(WritePng(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, {7, 9}), true, false,
                &frame, 4);
  EXPECT_EQ(grey_alpha, absl::InvalidArgumentError(
                            "Invalid channel number while loading image."));
  EXPECT_FALSE(LoadImage("/nonexistent/x.png", true, false, &frame, 4).ok());
}

TEST(PremultiplyAlphaTest, TruncatesPerChannel) {
  struct Case {
    std::vector<uint8_t> in, out;
  };
  // Alpha 0 zeroes the colour, alpha 255 leaves it as it is, and 255*254/255 = 254 exactly, so
  // truncation never lowers a full channel below alpha.
  for (const Case& c : std::vector<Case>{
           {{200, 100, 50, 128}, {100, 50, 25, 128}},
           {{200, 100, 50, 0}, {0, 0, 0, 0}},
           {{200, 100, 50, 255}, {200, 100, 50, 255}},
           {{255, 255, 255, 254}, {254, 254, 254, 254}},
       }) {
    ImageFrame frame;
    ASSERT_TRUE(
        frame.CopyPixelData(ImageFormat::SRGBA, 1, 1, c.in.data(), 4).ok());
    ASSERT_TRUE(PremultiplyAlpha(&frame).ok());
    EXPECT_EQ(std::vector<uint8_t>(frame.PixelData(), frame.PixelData() + 4),
              c.out);
  }
  // A 3-channel frame is refused. Only the message is checked here, not the status code.
  ImageFrame rgb(ImageFormat::SRGB, 1, 1, 4);
  EXPECT_THAT(std::string(PremultiplyAlpha(&rgb).message()),
              ::testing::HasSubstr(
                  "Invalid to apply alpha premultiplication to a non-sRGBA "
                  "image: 1"));
}

TEST(FlipVerticalTest, SwapsRowsAroundTheMiddle) {
  struct Case {
    int height;
    std::vector<uint8_t> in, out;
  };
  // With an odd height the middle row stays in place, and height 1 is a no-op that must still
  // succeed.
  for (const Case& c : std::vector<Case>{
           {3, {1, 2, 3}, {3, 2, 1}},
           {2, {1, 2}, {2, 1}},
           {1, {1}, {1}},
       }) {
    ImageFrame frame;
    ASSERT_TRUE(
        frame.CopyPixelData(ImageFormat::GRAY8, 1, c.height, c.in.data(), 4)
            .ok());
    ASSERT_TRUE(FlipVertical(&frame).ok());
    std::vector<uint8_t> rows;
    // Each row holds one GRAY8 pixel, so its first byte at y * WidthStep is the whole row.
    for (int y = 0; y < c.height; ++y) {
      rows.push_back(frame.PixelData()[y * frame.WidthStep()]);
    }
    EXPECT_EQ(rows, c.out);
  }
}

}  // namespace
}  // namespace kavemi
