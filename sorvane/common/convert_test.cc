/*
 * Checks the layout converters against hand-worked buffers: PHWC4 slicing, padding and round trip;
 * batch order and size checks; and the HWC overload's zeros on bad data. Also checks PHWO4I4
 * ordering and its mirrored form, PIOHW4 channel gathering, and weights that are too short or too
 * long. Because NamedWeights encodes each weight's coordinates in its value, the expectations read
 * as coordinates.
 */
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
  // 2 texels times 2 slices times 4 floats gives 16.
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
  // Batch 0's padded slice comes before batch 1's: each batch has 2 channels padded to 4 lanes.
  EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0}));
  const std::vector<float> untouched = out;
  EXPECT_EQ(ConvertToPHWC4({1, 2, 3}, shape, absl::MakeSpan(out)).code(),
            absl::StatusCode::kInvalidArgument);
  // A rejected size leaves `out` as it was, so the earlier result is still there.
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
  // Two floats for three channels fail the size check, so every lane is zero.
  EXPECT_EQ(ConvertToPHWC4(tensor), (std::vector<float>{0, 0, 0, 0}));
}

// Weights whose value names their place: o * 1000 + y * 100 + x * 10 + i.
Tensor<OHWI, DataType::FLOAT32> NamedWeights(const OHWI& shape) {
  Tensor<OHWI, DataType::FLOAT32> t;
  t.shape = shape;
  for (int o = 0; o < shape.o; ++o) {
    for (int y = 0; y < shape.h; ++y) {
      for (int x = 0; x < shape.w; ++x) {
        for (int i = 0; i < shape.i; ++i) {
          t.data.push_back(o * 1000 + y * 100 + x * 10 + i);
        }
      }
    }
  }
  return t;
}

TEST(ConvertTest, Phwo4i4OrdersOutputSliceKernelInputSliceThenLanes) {
  // 5 outputs (two slices), a 1x2 kernel, 6 inputs (two slices).
  const Tensor<OHWI, DataType::FLOAT32> t = NamedWeights(OHWI(5, 1, 2, 6));
  const Vec3<uint32_t> size = Get3DSizeForPHWO4I4(t.shape);
  // x is 4 times 2 input slices, y is the 1 * 2 kernel positions, and z is the 2 output slices.
  EXPECT_EQ(size.x, 8u);
  EXPECT_EQ(size.y, 2u);
  EXPECT_EQ(size.z, 2u);
  const std::vector<float> out = ConvertToPHWO4I4(t);
  ASSERT_EQ(out.size(), size_t{size.x} * size.y * size.z * 4);
  // The vec4 at (4 * l + k, y * w + x, d): output 4d + k, inputs 4l..4l+3.
  const auto vec4 = [&](int l, int k, int pos, int d) {
    // Flattens (x, y, z) with x fastest, at 4 floats per vec4.
    const size_t at = ((static_cast<size_t>(d) * size.y + pos) * size.x + 4 * l + k) * 4;
    return std::vector<float>(out.begin() + at, out.begin() + at + 4);
  };
  EXPECT_EQ(vec4(0, 2, 1, 0), (std::vector<float>{2010, 2011, 2012, 2013}));
  // Input slice 1 of output 3 holds inputs 4 and 5; the lanes for inputs 6 and 7 are past the 6
  // inputs and stay zero.
  EXPECT_EQ(vec4(1, 3, 0, 0), (std::vector<float>{3004, 3005, 0, 0}));
  EXPECT_EQ(vec4(1, 0, 1, 1), (std::vector<float>{4014, 4015, 0, 0}));
  // Outputs past 5 are zero.
  EXPECT_EQ(vec4(0, 1, 0, 1), (std::vector<float>{0, 0, 0, 0}));

  const std::vector<float> mirrored = ConvertToPHWO4I4Transposed(t);
  ASSERT_EQ(mirrored.size(), out.size());
  // Kernel position 0 holds what position 1 holds unmirrored.
  for (int d = 0; d < 2; ++d) {
    for (int v = 0; v < 32; ++v) {
      // Each output slice spans 2 kernel positions of 32 floats (8 vec4s), so swapping the
      // position blocks shows the mirror.
      EXPECT_EQ(mirrored[(d * 2 + 0) * 32 + v], out[(d * 2 + 1) * 32 + v]);
      EXPECT_EQ(mirrored[(d * 2 + 1) * 32 + v], out[(d * 2 + 0) * 32 + v]);
    }
  }
}

TEST(ConvertTest, Piohw4GathersEachOutputChannelsMultiplierAndInput) {
  // Multiplier 2 over 3 inputs: 6 output channels, two slices; 1x2 kernel.
  const Tensor<OHWI, DataType::FLOAT32> t = NamedWeights(OHWI(2, 1, 2, 3));
  const std::vector<float> out = ConvertToPIOHW4(t);
  ASSERT_EQ(out.size(), 16u);
  // Output channel c reads (c mod 2, y, x, c / 2).
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4),
            (std::vector<float>{0, 1000, 1, 1001}));
  EXPECT_EQ(std::vector<float>(out.begin() + 4, out.begin() + 8),
            (std::vector<float>{10, 1010, 11, 1011}));
  EXPECT_EQ(std::vector<float>(out.begin() + 8, out.begin() + 12),
            (std::vector<float>{2, 1002, 0, 0}));
  EXPECT_EQ(std::vector<float>(out.begin() + 12, out.end()),
            (std::vector<float>{12, 1012, 0, 0}));
}

TEST(ConvertTest, WeightsTooShortGiveZerosAndExtraFloatsAreIgnored) {
  Tensor<OHWI, DataType::FLOAT32> t = NamedWeights(OHWI(2, 1, 1, 3));
  const std::vector<float> whole = ConvertToPHWO4I4(t);
  // One float short of 6 makes the whole result zeros, not a partial copy.
  t.data.pop_back();
  EXPECT_EQ(ConvertToPHWO4I4(t), std::vector<float>(16, 0.0f));
  EXPECT_EQ(ConvertToPIOHW4(t), std::vector<float>(8, 0.0f));
  t.data.push_back(1002);
  t.data.push_back(-7);
  // Restoring the last weight and adding a seventh float gives the full result again, so data past
  // the shape is not read.
  EXPECT_EQ(ConvertToPHWO4I4(t), whole);
}

}  // namespace
}  // namespace sorvane
