#include "effect/calculators/image_file_util.h"

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/formats/image_frame.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavemi {
namespace {

using ::orvanta::ImageFrame;

void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<char*>(data), length);
}

// An 8-bit PNG of `color_type` with packed `rows` written to a temp file.
std::string WritePng(int width, int height, int color_type,
                     std::vector<uint8_t> rows) {
  std::string out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendToString, nullptr);
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int row_bytes = static_cast<int>(rows.size()) / height;
  for (int y = 0; y < height; ++y) png_write_row(png, &rows[y * row_bytes]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("image_file_util_test_" + std::to_string(color_type) + ".png"))
          .string();
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

TEST(LoadImageTest, ReadsRgbaPremultipliedAndFlipped) {
  const std::string path =
      WritePng(1, 2, PNG_COLOR_TYPE_RGBA, {200, 100, 50, 128, 10, 20, 30, 255});
  ImageFrame frame;
  ASSERT_TRUE(LoadImage(path, true, true, &frame, 4).ok());
  ASSERT_EQ(frame.Format(), ImageFormat::SRGBA);
  const uint8_t* p = frame.PixelData();
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4),
            (std::vector<uint8_t>{10, 20, 30, 255}));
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
    for (int y = 0; y < c.height; ++y) {
      rows.push_back(frame.PixelData()[y * frame.WidthStep()]);
    }
    EXPECT_EQ(rows, c.out);
  }
}

}  // namespace
}  // namespace kavemi
