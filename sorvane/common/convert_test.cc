#include "sorvane/common/convert.h"

#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace {

TEST(ConvertTest, Phwc4HoldsSlicesOfFourWithZeroPadding) {
  // 1x1x2x5: two texels, two slices; channel 4 alone in the second slice.
  const BHWC shape(1, 1, 2, 5);
  const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<float> out(GetElementsSizeForPHWC4(shape), -1.0f);
  ASSERT_EQ(out.size(), 16u);
  ASSERT_TRUE(ConvertToPHWC4(in, shape, absl::MakeSpan(out)).ok());
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 6, 7, 8, 9,  //
                                     5, 0, 0, 0, 10, 0, 0, 0}));
  std::vector<float> back(in.size());
  ASSERT_TRUE(ConvertFromPHWC4(out, shape, absl::MakeSpan(back)).ok());
  EXPECT_EQ(back, in);
}

TEST(ConvertTest, BatchesFollowEachOtherAndSizesAreChecked) {
  const BHWC shape(2, 1, 1, 2);
  std::vector<float> out(GetElementsSizeForPHWC4(shape), -1.0f);
  ASSERT_TRUE(ConvertToPHWC4({1, 2, 3, 4}, shape, absl::MakeSpan(out)).ok());
  EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0}));
  const std::vector<float> untouched = out;
  EXPECT_EQ(ConvertToPHWC4({1, 2, 3}, shape, absl::MakeSpan(out)).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(out, untouched);
  std::vector<float> small(3);
  EXPECT_EQ(ConvertFromPHWC4(out, shape, absl::MakeSpan(small)).code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(ConvertTest, HwcTensorOfWrongDataSizeGivesZeros) {
  Tensor<HWC, DataType::FLOAT32> tensor;
  tensor.shape = HWC(1, 1, 3);
  tensor.data = {1, 2, 3};
  EXPECT_EQ(ConvertToPHWC4(tensor), (std::vector<float>{1, 2, 3, 0}));
  tensor.data = {1, 2};
  EXPECT_EQ(ConvertToPHWC4(tensor), (std::vector<float>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace sorvane
