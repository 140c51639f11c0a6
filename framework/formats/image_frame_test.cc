/*
 * Checks ImageFrame's row layout, its error handling and its copying. Row steps are checked
 * against alignment. Bad or oversized sizes must give error statuses and empty frames. Copies must
 * move packed and padded rows both in and out. Padding must be filled, and moves must hand over
 * adopted pixels together with their deleter. The death test confirms that invalid alignments and
 * unsupported formats stop the program.
 */
#include "framework/formats/image_frame.h"

#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Failed allocations are what these tests exercise: under AddressSanitizer
// too they must come back as null, not abort.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace orvanta {
namespace {

using kavemi::ImageFormat;

TEST(ImageFrameTest, WidthStepFollowsAlignment) {
  struct Case {
    ImageFormat::Format format;
    int width;
    uint32_t alignment;
    int width_step;
    bool contiguous;
  };
  // The row is width times bytes per pixel, rounded up to the alignment. For example, 5 SRGB
  // pixels are 15 bytes, so alignment 16 gives 16 (padded) and alignment 1 gives 15 (packed).
  // Likewise 3 VEC32F1 pixels are 12 bytes, and 640 SRGBA pixels are 2560 bytes, already a
  // multiple of 16.
  for (const Case& c : std::vector<Case>{
           {ImageFormat::SRGB, 5, 16, 16, false},
           {ImageFormat::SRGB, 5, 1, 15, true},
           {ImageFormat::VEC32F1, 3, 4, 12, true},
           {ImageFormat::VEC32F1, 3, 16, 16, false},
           {ImageFormat::SRGBA, 640, 16, 2560, true},
           {ImageFormat::GRAY16, 3, 2, 6, true},
       }) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.width << " "
                                    << c.alignment);
    ImageFrame frame(c.format, c.width, 2, c.alignment);
    ASSERT_FALSE(frame.IsEmpty());
    EXPECT_EQ(frame.WidthStep(), c.width_step);
    EXPECT_EQ(frame.IsContiguous(), c.contiguous);
    // The start of the pixel buffer must itself sit on the alignment boundary, not just the row
    // length.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frame.PixelData()) % c.alignment, 0u);
  }
}

TEST(ImageFrameTest, OversizedOrNegativeSizesAreErrorsNotCrashes) {
  ImageFrame frame(ImageFormat::SRGBA, 4, 4);
  const int max = std::numeric_limits<int>::max();
  // The row alone overflows 32 bits.
  EXPECT_EQ(frame.Reset(ImageFormat::VEC32F4, max, 1, 16).code(),
            absl::StatusCode::kInvalidArgument);
  // The failed Reset also drops the earlier SRGBA contents and the format.
  EXPECT_TRUE(frame.IsEmpty());
  EXPECT_EQ(frame.Format(), ImageFormat::UNKNOWN);
  EXPECT_EQ(frame.Reset(ImageFormat::GRAY8, -1, 3, 16).code(),
            absl::StatusCode::kInvalidArgument);
  // Fits the row, but not memory.
  absl::Status status = frame.Reset(ImageFormat::VEC32F4, 1 << 26, 1 << 20, 16);
  // 2^26 pixels of 16 bytes make a 2^30-byte row, which fits an int. 2^20 such rows make 2^50
  // bytes, so the allocation fails; the AddressSanitizer option above lets that failure return
  // rather than abort.
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(frame.IsEmpty());
  // The constructor reports through an empty frame.
  ImageFrame huge(ImageFormat::SRGBA, max / 2, 2);
  // (max / 2) * 4 bytes per row exceeds the int range.
  EXPECT_TRUE(huge.IsEmpty());
  // Still usable afterwards.
  EXPECT_TRUE(frame.Reset(ImageFormat::GRAY8, 3, 3, 4).ok());
  EXPECT_FALSE(frame.IsEmpty());
}

TEST(ImageFrameTest, CopiesPackedAndPaddedRows) {
  // 5 x 2 SRGB, packed source.
  std::vector<uint8_t> src(5 * 3 * 2);
  // Counting from 1 makes every byte distinct, so any shift or swap of bytes shows up.
  std::iota(src.begin(), src.end(), 1);
  for (uint32_t alignment : {1u, 16u}) {
    SCOPED_TRACE(alignment);
    ImageFrame frame;
    ASSERT_TRUE(frame
                    .CopyPixelData(ImageFormat::SRGB, 5, 2, src.data(),
                                   alignment)
                    .ok());
    for (int row = 0; row < 2; ++row) {
      // Only the 15 pixel bytes of each row are compared; at alignment 16 the 16th byte is
      // padding.
      EXPECT_EQ(memcmp(frame.PixelData() + row * frame.WidthStep(),
                       src.data() + row * 15, 15),
                0);
    }
    ImageFrame copy;
    ASSERT_TRUE(copy.CopyFrom(frame, 4).ok());
    // Alignment 4 rounds the 15-byte row up to 16.
    EXPECT_EQ(copy.WidthStep(), 16);
    std::vector<uint8_t> out(src.size());
    copy.CopyToBuffer(out.data(), out.size());
    EXPECT_EQ(out, src);
  }
}

TEST(ImageFrameTest, CopyToBufferWritesPackedGrayAndFloat) {
  ImageFrame gray(ImageFormat::GRAY8, 2, 2, 16);
  ASSERT_EQ(gray.WidthStep(), 16);
  // The 0xEE fill marks bytes 2 to 15 of row 0 as padding. Row 1 starts at offset 16, so
  // CopyToBuffer must skip the padding to produce 1, 2, 3, 4.
  memset(gray.MutablePixelData(), 0xEE, gray.PixelDataSize());
  gray.MutablePixelData()[0] = 1;
  gray.MutablePixelData()[1] = 2;
  gray.MutablePixelData()[16] = 3;
  gray.MutablePixelData()[17] = 4;
  std::vector<uint8_t> out(5, 0);
  gray.CopyToBuffer(out.data(), 4);
  // The fifth byte staying 0 shows that only the packed 4 bytes were written.
  EXPECT_THAT(out, testing::ElementsAre(1, 2, 3, 4, 0));

  std::vector<float> values = {0.5f, -1.f, 2.f, 3.25f};
  ImageFrame vec;
  // One VEC32F2 pixel is 8 bytes, padded here to a 16-byte row. The copy back must still give the
  // four floats in order.
  ASSERT_TRUE(vec.CopyPixelData(ImageFormat::VEC32F2, 1, 2,
                                reinterpret_cast<const uint8_t*>(values.data()),
                                16)
                  .ok());
  std::vector<float> floats(4);
  vec.CopyToBuffer(floats.data(), 4);
  EXPECT_EQ(floats, values);
}

TEST(ImageFrameTest, PaddingRepeatsLastPixelThenZeroes) {
  ImageFrame rgba(ImageFormat::SRGBA, 3, 2, 16);
  ASSERT_EQ(rgba.WidthStep(), 16);
  memset(rgba.MutablePixelData(), 0xAB, rgba.PixelDataSize());
  uint8_t* row1 = rgba.MutablePixelData() + 16;
  const uint8_t last[4] = {1, 2, 3, 4};
  // The last pixel of row 1 sits at bytes 8 to 11, and the padding at 12 to 15 must receive a copy
  // of it.
  memcpy(row1 + 8, last, 4);
  rgba.SetAlignmentPaddingAreas();
  EXPECT_EQ(memcmp(row1 + 12, last, 4), 0);

  ImageFrame rgb(ImageFormat::SRGB, 5, 1, 16);
  memset(rgb.MutablePixelData(), 0xAB, 16);
  // A 5-wide SRGB row leaves one padding byte after 15 pixel bytes. That byte is zeroed, while
  // pixel byte 14 keeps its fill.
  rgb.SetAlignmentPaddingAreas();
  EXPECT_EQ(rgb.PixelData()[15], 0);
  EXPECT_EQ(rgb.PixelData()[14], 0xAB);
}

TEST(ImageFrameTest, MoveLeavesSourceEmptyAndAdoptedPixelsUseTheirDeleter) {
  int deleted = 0;
  // Static storage keeps the buffer alive past the frames, since the deleter only counts and frees
  // nothing.
  static uint8_t pixels[16];
  {
    ImageFrame adopted(ImageFormat::GRAY8, 4, 4, 4, pixels,
                       [&deleted](uint8_t*) { ++deleted; });
    ImageFrame target(ImageFormat::SRGB, 2, 2);
    target = std::move(adopted);
    EXPECT_EQ(adopted.Format(), ImageFormat::UNKNOWN);
    EXPECT_TRUE(adopted.IsEmpty());
    EXPECT_EQ(adopted.Width(), 0);
    EXPECT_EQ(target.PixelData(), pixels);
    // Move assignment hands the pixels to target without running the deleter. It runs once, when
    // target is destroyed at the end of the scope.
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 1);
}

TEST(ImageFrameDeathTest, ProgrammingErrorsStop) {
  ImageFrame frame;
  // The CHECK message text is matched, so renaming the checked expression breaks this expectation.
  EXPECT_DEATH(
      { auto s = frame.Reset(ImageFormat::GRAY8, 4, 4, 3); },
      "IsValidAlignmentNumber\\(alignment_boundary\\)");
  EXPECT_DEATH(ImageFrame(ImageFormat::YCBCR420P, 4, 4), "Invalid format.");
}

}  // namespace
}  // namespace orvanta
