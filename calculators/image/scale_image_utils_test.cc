/*
 * Table-driven checks of the crop and output-size computations, where each row names its inputs
 * and the exact integers expected. Further tests check the error statuses for a ratio text without
 * a slash and for a rounding multiple other than 2 where sides must come out even. SCOPED_TRACE
 * labels each row, so a failing expectation names its case.
 */
#include "calculators/image/scale_image_utils.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace scale_image {
namespace {

using ::testing::HasSubstr;

TEST(FindCropDimensionsTest, CropsIntoTheRatioRange) {
  struct Case {
    int width, height;
    const char* min;
    const char* max;
    int crop_width, crop_height, col_start, row_start;
  };
  // Rows trace the crop rules: 1000x2000 with min 9/16 has aspect 0.5 < 0.5625, so crop_height =
  // Even(1777) = 1776 and row_start = 112; 1920x1080 is exactly 16/9, not above it, so nothing is
  // cut; 641x100 with max 3/1 keeps width Even(300) = 300 starting at (641 - 300) / 2 = 170.
  for (const Case& c : std::vector<Case>{
           {2000, 1000, "9/16", "16/9", 1776, 1000, 112, 0},
           {1000, 2000, "9/16", "16/9", 1000, 1776, 0, 112},
           {1920, 1080, "9/16", "16/9", 1920, 1080, 0, 0},
           // An infinite bound disables both sides.
           {2000, 1000, "9/16", "16/0", 2000, 1000, 0, 0},
           {1000, 2000, "1/0", "16/9", 1000, 2000, 0, 0},
           // An empty bound disables only its own side.
           {2000, 1000, "9/16", "", 2000, 1000, 0, 0},
           {1000, 2000, "9/16", "", 1000, 1776, 0, 112},
           {641, 100, "", "3/1", 300, 100, 170, 0},
       }) {
    SCOPED_TRACE(absl::StrCat(c.width, "x", c.height, " ", c.min, " ", c.max));
    int crop_width, crop_height, col_start, row_start;
    ASSERT_TRUE(FindCropDimensions(c.width, c.height, c.min, c.max,
                                   &crop_width, &crop_height, &col_start,
                                   &row_start)
                    .ok());
    EXPECT_EQ(crop_width, c.crop_width);
    EXPECT_EQ(crop_height, c.crop_height);
    EXPECT_EQ(col_start, c.col_start);
    EXPECT_EQ(row_start, c.row_start);
  }
}

// The bound without "/" stops the call before any crop is computed, and its text is quoted in the
// message.
TEST(FindCropDimensionsTest, RatioWithoutSlashIsRefused) {
  int crop_width, crop_height, col_start, row_start;
  absl::Status status = FindCropDimensions(
      640, 480, "0.5", "16/9", &crop_width, &crop_height, &col_start,
      &row_start);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(status.message(), HasSubstr("0.5"));
  EXPECT_EQ(ValidateRatio("2").code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(ValidateRatio("").ok());
  EXPECT_TRUE(ValidateRatio("4/3").ok());
}

TEST(FindOutputDimensionsTest, SizesFollowTheRoundings) {
  struct Case {
    int width, height, target_width, target_height, max_area;
    bool preserve;
    int multiple;
    int out_width, out_height;
  };
  // Rows trace each road: 640x480 under cap 100000 gives 364x272 whatever the targets; 1x0 and 0x1
  // targets derive a side of 0, which Side lifts to 1; without preservation, 256x256 is taken as
  // given.
  for (const Case& c : std::vector<Case>{
           {640, 480, 0, 0, 100000, true, 2, 364, 272},
           {1000, 1000, 0, 0, 10000, true, 2, 100, 100},
           // The area road ignores the targets and the preserve flag.
           {640, 480, 10, 10, 100000, false, 2, 364, 272},
           {640, 480, 300, 0, 0, true, 2, 300, 224},
           {640, 480, 300, 200, 0, true, 2, 266, 200},
           {640, 480, 0, 240, 0, true, 2, 320, 240},
           {640, 481, 301, 0, 0, false, 4, 300, 480},
           {640, 481, 0, 0, 0, false, 1, 640, 481},
           {640, 481, 0, 0, 0, false, 0, 640, 481},
           {640, 480, 0, 0, 0, true, 2, 640, 480},
           {641, 481, 0, 0, 0, true, 2, 640, 480},
           {640, 480, 1, 0, 0, true, 2, 1, 1},
           {640, 480, 0, 1, 0, true, 2, 1, 1},
           {1920, 1080, 256, 256, 0, false, 2, 256, 256},
       }) {
    SCOPED_TRACE(absl::StrCat(c.width, "x", c.height, " -> ", c.target_width,
                              "x", c.target_height, " area ", c.max_area,
                              " preserve ", c.preserve, " m ", c.multiple));
    // Starting at -1 keeps an output that was never written from passing as a computed value.
    int out_width = -1, out_height = -1;
    ASSERT_TRUE(FindOutputDimensions(c.width, c.height, c.target_width,
                                     c.target_height, c.max_area, c.preserve,
                                     c.multiple, &out_width, &out_height)
                    .ok());
    EXPECT_EQ(out_width, c.out_width);
    EXPECT_EQ(out_height, c.out_height);
  }
}

// The multiple is checked on the area road even when preserve is false ({100000, false, 4}), and
// on the aspect road when it is true; only the road without preservation and without a cap accepts
// other multiples.
TEST(FindOutputDimensionsTest, MultipleOtherThanTwoFailsWhenKeepingAspect) {
  struct Case {
    int max_area;
    bool preserve;
    int multiple;
  };
  for (const Case& c : std::vector<Case>{
           {0, true, 3}, {0, true, 4}, {100000, false, 4}, {100000, true, 3}}) {
    SCOPED_TRACE(absl::StrCat(c.max_area, " ", c.preserve, " ", c.multiple));
    int w, h;
    absl::Status status = FindOutputDimensions(
        640, 480, 0, 0, c.max_area, c.preserve, c.multiple, &w, &h);
    // RET_CHECK failures come back as kInternal with the checked expression in the message, which
    // is why the condition text is searched for.
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_THAT(status.message(), HasSubstr("scale_to_multiple_of == 2"));
    EXPECT_THAT(status.message(),
                HasSubstr("please set preserve_aspect_ratio to false."));
  }
}

// Height takes over only when the width-led height exceeds target_height; 10x8 keeps width 10
// because the derived 6 fits.
TEST(FindOutputDimensionsTest, HeightTargetLeadsWhenWidthLedHeightIsTooLarge) {
  int w, h;
  ASSERT_TRUE(FindOutputDimensions(640, 480, 10, 8, 0, true, 2, &w, &h).ok());
  EXPECT_EQ(w, 10);  // (10 / 640) * 480 = 7 -> 6 <= 8
  EXPECT_EQ(h, 6);
  ASSERT_TRUE(FindOutputDimensions(640, 480, 640, 100, 0, true, 2, &w, &h).ok());
  EXPECT_EQ(w, 132);  // (100 / 480) * 640 = 133 -> 132
  EXPECT_EQ(h, 100);
}

}  // namespace
}  // namespace scale_image
}  // namespace orvanta
